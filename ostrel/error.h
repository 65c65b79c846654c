// SPDX-License-Identifier: Apache-2.0
// The error vocabulary of the deploy tool: the project's error value,
// spelled without its namespace anywhere inside `ostrel`.
#ifndef OSTREL_ERROR_H_
#define OSTREL_ERROR_H_

#include "common/util/error.h"

namespace ostrel {

using common::util::Error;
using common::util::Fail;
using common::util::PassUp;
using common::util::Result;
using common::util::Status;
using common::util::Wrap;

}  // namespace ostrel

#endif  // OSTREL_ERROR_H_
