// SPDX-License-Identifier: Apache-2.0
// The transform-service routes shared by the HTTP tests and the host tests.
#ifndef FENNIC_TESTING_TRANSFORM_ROUTES_H_
#define FENNIC_TESTING_TRANSFORM_ROUTES_H_

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "fennic/testing/test_server.h"

namespace fennic::test {

struct SeenRequest {
  std::mutex mu;
  std::string body;
  std::string content_type;
  std::string method;
};

// Routes, each under "/<name>/multiplex/transformSql":
//   echo       200 "answer:" + body
//   status500  500 with an error page
//   cut        promises 1000 bytes, sends 7 and closes
//   nul        200 "a\0b"
//   slow       200 "late" after 1.2 s
//   r/N        307 to r/N-1 until N is 0, then like echo
//   huge       200 promising 1 GiB, sent 64 KiB at a time until the client
//              stops reading
//   endless    200 chunked, 64 KiB chunks for as long as the client reads
inline void AddTransformRoutes(TestServer& ts, SeenRequest* seen) {
  auto& s = ts.server();
  auto record = [seen](const httplib::Request& req) {
    std::lock_guard lock(seen->mu);
    seen->body = req.body;
    seen->content_type = req.get_header_value("Content-Type");
    seen->method = req.method;
  };
  s.Post("/echo/multiplex/transformSql",
         [record](const httplib::Request& req, httplib::Response& res) {
           record(req);
           res.set_content("answer:" + req.body, "application/json");
         });
  s.Post("/status500/multiplex/transformSql", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("<html>server error page</html>", "text/html");
  });
  s.Post("/cut/multiplex/transformSql", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("partial", 7);
      return false;
    });
  });
  s.Post("/nul/multiplex/transformSql", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string("a\0b", 3), "application/json");
  });
  s.Post("/slow/multiplex/transformSql", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    res.set_content("late", "application/json");
  });
  // Only as much is sent as the client takes: the provider stops when the
  // sink's write fails.
  s.Post("/huge/multiplex/transformSql", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(size_t{1} << 30, "application/json",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               static const std::string block(64 * 1024, 'h');
                               const size_t n = std::min(block.size(), (size_t{1} << 30) - offset);
                               return sink.write(block.data(), n);
                             });
  });
  s.Post("/endless/multiplex/transformSql", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
      static const std::string block(64 * 1024, 'e');
      return sink.write(block.data(), block.size());
    });
  });
  s.Post(R"(/r/(\d+)/multiplex/transformSql)",
         [record](const httplib::Request& req, httplib::Response& res) {
           const int n = std::stoi(req.matches[1]);
           if (n > 0) {
             res.status = 307;
             res.set_header("Location", "/r/" + std::to_string(n - 1) + "/multiplex/transformSql");
             return;
           }
           record(req);
           res.set_content("answer:" + req.body, "application/json");
         });
}

}  // namespace fennic::test

#endif  // FENNIC_TESTING_TRANSFORM_ROUTES_H_
