// SPDX-License-Identifier: Apache-2.0
#include "ostrel/check/services.h"

#include <fmt/format.h>

#include "common/util/text.h"
#include "ostrel/options.h"
#include "ostrel/util/console.h"
#include "ostrel/util/format.h"

namespace ostrel::check {

namespace {

// The option text split at ",", pieces trimmed, empty pieces dropped.
std::vector<std::string> RequestedServices(const std::string& serviceNames) {
  // An option holding only commas and blanks, such as " , ,", gives the same empty list as an
  // empty option, so nothing counts as requested.
  std::vector<std::string> out;
  if (serviceNames.empty()) return out;
  for (std::string_view piece : common::util::Split(serviceNames, ',')) {
    const std::string_view name = common::util::Trim(piece);
    if (!name.empty()) out.emplace_back(name);
  }
  return out;
}

}  // namespace

std::pair<std::vector<std::string>, Status> validateServiceNames(
    const std::vector<std::string>& requested, const std::set<std::string>& configured) {
  std::vector<std::string> missing;
  for (const std::string& name : requested) {
    if (!configured.contains(name)) missing.push_back(name);
  }
  if (missing.empty()) return {missing, {}};
  const std::vector<std::string> members(configured.begin(), configured.end());
  Status error =
      Fail(util::Compose("命令行参数 -service_name 中包含了配置文件里不存在的服务！\n"
                         "配置文件 {} 里的 service_name 集合为：{}\n"
                         "命令行传入的 -service_name 集合为：{}\n"
                         "其中，配置文件中不存在的服务（即命令行集合与配置文件集合的差集）为：{}",
                         options().config_file, util::ListForm(members), util::ListForm(requested),
                         util::ListForm(missing))
               .text());
  return {std::move(missing), std::move(error)};
}

Status extractAndValidateServices(const std::vector<ConfigFile>& entries,
                                  const std::string& serviceNames) {
  util::Line("3 开始提取和校验服务名称集合");
  std::set<std::string> configured;
  std::vector<std::string> empty_notes;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string_view name = common::util::Trim(entries[i].ServiceName);
    if (name.empty()) {
      empty_notes.push_back(fmt::format("第 {} 个配置的 service_name 属性为空", i + 1));
    } else {
      configured.emplace(name);
    }
  }
  if (!empty_notes.empty()) {
    const util::Composed report =
        util::Compose("3 服务名称校验失败，配置文件 {} 中以下配置项的service_name属性为空:\n {}",
                      options().config_file, common::util::Join(empty_notes, ", "));
    util::Line(report);
    return Fail(report.text());
  }

  auto [missing, status] = validateServiceNames(RequestedServices(serviceNames), configured);
  if (!status) {
    util::Printf("3 服务名称校验失败");
    return status;
  }
  util::Line("3 服务名称校验通过");
  return {};
}

}  // namespace ostrel::check
