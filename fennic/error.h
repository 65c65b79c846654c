// SPDX-License-Identifier: Apache-2.0
// The error vocabulary of the client library: the project's error value,
// spelled without its namespace anywhere inside `fennic`.
#ifndef FENNIC_ERROR_H_
#define FENNIC_ERROR_H_

#include "common/util/error.h"

namespace fennic {

using common::util::Error;
using common::util::Fail;
using common::util::PassUp;
using common::util::Result;
using common::util::Status;
using common::util::Wrap;

}  // namespace fennic

#endif  // FENNIC_ERROR_H_
