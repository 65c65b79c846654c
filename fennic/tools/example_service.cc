// SPDX-License-Identifier: Apache-2.0
// fennic-example-service: a tiny transform service on 127.0.0.1 for demos and
// for trying a multiplex.conf. POST /multiplex/transformSql answers
//   {"service":"fennic-example-service","bytes":N,"request":"<the request>"}
// It prints "listening on 127.0.0.1:PORT" once ready and stops on SIGTERM or
// SIGINT.
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "common/util/text.h"

namespace {

constexpr const char* kUsage =
    "usage: fennic-example-service [--port N]\n"
    "  --port N  port on 127.0.0.1 to listen on (default 0: any free port)\n";

// A JSON string; bytes that are not UTF-8 become U+FFFD.
std::string JsonString(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t len = 0;
    const char32_t r = common::util::DecodeRune(s.substr(i), &len);
    common::util::AppendRune(&out, r);
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      const long v = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || v < 0 || v > 65535) {
        std::fprintf(stderr, "fennic-example-service: bad port %s\n", argv[i]);
        return 2;
      }
      port = static_cast<int>(v);
    } else {
      std::fprintf(stderr, "fennic-example-service: unexpected argument %s\n%s", argv[i], kUsage);
      return 2;
    }
  }

  // Signals are taken by sigwait below, not by the server's threads. A shell
  // starts background jobs with SIGINT ignored, and an ignored signal never
  // reaches sigwait: take the default action back first.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  httplib::Server server;
  server.set_tcp_nodelay(true);
  server.Post("/multiplex/transformSql", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(
        "{\"service\":\"fennic-example-service\",\"bytes\":" + std::to_string(req.body.size()) +
            ",\"request\":" + JsonString(req.body) + "}",
        "application/json");
  });

  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "fennic-example-service: cannot listen on 127.0.0.1\n");
    return 1;
  }
  std::atomic<bool> finished{false};
  std::thread serving([&] {
    server.listen_after_bind();
    finished = true;
  });
  while (!server.is_running() && !finished)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (finished) {
    serving.join();
    std::fprintf(stderr, "fennic-example-service: cannot serve on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("listening on 127.0.0.1:%d\n", port);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  server.stop();
  serving.join();
  return 0;
}
