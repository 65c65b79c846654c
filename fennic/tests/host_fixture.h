// SPDX-License-Identifier: Apache-2.0
// Test support: runs fennic_test_host against a local transform service.
#ifndef FENNIC_TESTS_HOST_FIXTURE_H_
#define FENNIC_TESTS_HOST_FIXTURE_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "fennic/testing/subprocess.h"
#include "fennic/testing/test_server.h"
#include "fennic/testing/transform_routes.h"

namespace fennic::test {

class HostTest : public testing::Test {
 protected:
  struct Run {
    ProcessResult proc;
    std::string answer;  // what the host got, up to the first NUL
  };

  void SetUp() override {
    AddTransformRoutes(server_, &seen_);
    server_.server().Post("/emoji/multiplex/transformSql",
                          [](const httplib::Request&, httplib::Response& res) {
                            res.set_content("ok\xF0\x9F\x98\x80tail", "application/json");
                          });
    server_.server().set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response&) {
          std::lock_guard lock(targets_mu_);
          targets_.push_back(req.target);
          return httplib::Server::HandlerResponse::Unhandled;
        });
    server_.Start();
    char tmpl[] = "/tmp/fennic_host_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes multiplex.conf into the test's directory (or `subdir` of it).
  void WriteConf(const std::string& content, const std::string& subdir = "") {
    const std::string d = subdir.empty() ? dir_ : dir_ + "/" + subdir;
    std::filesystem::create_directories(d);
    std::ofstream(d + "/multiplex.conf", std::ios::binary) << content;
  }
  // A configuration pointing at route `base` of the test server.
  void WriteServiceConf(const std::string& base, const std::string& extra = "") {
    WriteConf("multi.server.url=" + server_.Url() + base + "\n" + extra);
  }

  // Runs the host with `args`; "OUT" stands for the answer file. The
  // configuration directory is the test's directory unless `cwd` is given, in
  // which case mirzel_conf_dir is unset and the host runs there.
  Run Host(std::vector<std::string> args, const std::string& input = "",
           const std::string& cwd = "") {
    const std::string out = dir_ + "/answer";
    ProcessOptions o;
    o.argv = {FENNIC_TEST_HOST, FENNIC_LIB};
    for (auto& a : args) o.argv.push_back(a == "OUT" ? out : a);
    o.env = CleanEnvironment();
    if (cwd.empty()) o.env.push_back("mirzel_conf_dir=" + dir_);
    o.cwd = cwd;
    o.input = input;
    Run r;
    std::filesystem::remove(out);
    r.proc = RunProcess(o);
    std::ifstream in(out, std::ios::binary);
    r.answer.assign(std::istreambuf_iterator<char>(in), {});
    EXPECT_FALSE(r.proc.timed_out);
    return r;
  }

  std::string SeenBody() {
    std::lock_guard lock(seen_.mu);
    return seen_.body;
  }
  std::vector<std::string> Targets() {
    std::lock_guard lock(targets_mu_);
    return targets_;
  }

  SeenRequest seen_;
  std::mutex targets_mu_;
  std::vector<std::string> targets_;
  std::string dir_;
  // Last, so it stops before the members its handlers use are destroyed.
  TestServer server_;
};

}  // namespace fennic::test

#endif  // FENNIC_TESTS_HOST_FIXTURE_H_
