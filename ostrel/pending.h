// Steps of the run that this build does not provide yet.
#ifndef OSTREL_PENDING_H_
#define OSTREL_PENDING_H_

#include "common/util/error.h"

namespace ostrel {

// The message of every step that is not available in this build; the driver
// stops the run on it with status 1, whatever the options say.
inline constexpr const char* kStepUnavailable = "此版本尚未提供后续步骤（服务名称检查、配置文件内容检查和安装），本次运行未做任何修改";

inline bool IsStepUnavailable(const util::Error& e) { return e.message() == kStepUnavailable; }

}  // namespace ostrel

#endif  // OSTREL_PENDING_H_
