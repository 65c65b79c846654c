// SPDX-License-Identifier: Apache-2.0
// A host process for the integration tests: loads the library by path and
// calls TransformMultiSQL the way each test needs.
//
//   fennic_test_host LIB call OUT         stdin as the request, answer to OUT
//   fennic_test_host LIB call-null OUT    a null request
//   fennic_test_host LIB big BYTES OUT    a request of BYTES 'q' bytes
//   fennic_test_host LIB peak BYTES OUT   like big; OUT gets the answer's
//                                         length and the process's peak
//                                         resident size in KiB (VmHWM:
//                                         ru_maxrss keeps the parent's peak
//                                         across fork and exec)
//   fennic_test_host LIB info OUT         FennicCharset, a tab, FennicConfPath
//   fennic_test_host LIB failure OUT      stdin as the request; OUT gets the
//                                         FennicLastFailure kind, a tab, its
//                                         message (another thread's failures
//                                         must not show)
//   fennic_test_host LIB callback OUT     sets a log callback, then calls with
//                                         stdin; OUT gets "level<TAB>text"
//                                         lines of the records it received
//   fennic_test_host LIB seq N            N calls one after another
//   fennic_test_host LIB threads T N      T threads of N calls each, at once
//   fennic_test_host LIB reload N         N rounds of dlopen, call, dlclose
//   fennic_test_host LIB exit-in-call     exit while another thread is inside
//                                         a call (use a slow service)
//
// seq, threads and reload expect the echo service ("answer:" + request) and
// exit 1 on the first answer that does not belong to its request.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fennic.h"

namespace {

using TransformFn = decltype(&TransformMultiSQL);

template <typename Fn>
Fn Symbol(void* handle, const char* name) {
  auto fn = reinterpret_cast<Fn>(dlsym(handle, name));
  if (fn == nullptr) {
    std::fprintf(stderr, "dlsym %s: %s\n", name, dlerror());
    std::exit(2);
  }
  return fn;
}

std::mutex records_mu;
std::string records;

void OnRecord(int level, const char* text, void* context) {
  std::lock_guard lock(records_mu);
  records += std::to_string(level) + "\t" + text + "\t" + static_cast<const char*>(context) + "\n";
}

TransformFn Load(const char* lib, void** handle) {
  *handle = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
  if (*handle == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    std::exit(2);
  }
  auto fn = reinterpret_cast<TransformFn>(dlsym(*handle, "TransformMultiSQL"));
  if (fn == nullptr) {
    std::fprintf(stderr, "dlsym: %s\n", dlerror());
    std::exit(2);
  }
  return fn;
}

// Calls and frees; the answer up to its first NUL.
std::string Call(TransformFn fn, const std::string* request) {
  std::string copy = request == nullptr ? "" : *request;
  char* answer = fn(request == nullptr ? nullptr : copy.data());
  if (answer == nullptr) {
    std::fprintf(stderr, "null answer\n");
    std::exit(3);
  }
  std::string out(answer);
  std::free(answer);
  return out;
}

bool Expect(const std::string& request, const std::string& answer) {
  if (answer == "answer:" + request) return true;
  std::fprintf(stderr, "request %s got answer %s\n", request.c_str(), answer.c_str());
  return false;
}

void WriteFile(const char* path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: fennic_test_host LIB MODE ARGS...\n");
    return 2;
  }
  // The argument after the mode, if any.
  const char* arg = argc > 3 ? argv[3] : "0";
  const char* lib = argv[1];
  const std::string mode = argv[2];
  void* handle = nullptr;

  if (mode == "reload") {
    const int n = std::atoi(arg);
    for (int i = 0; i < n; ++i) {
      TransformFn fn = Load(lib, &handle);
      const std::string req = "reload-" + std::to_string(i);
      if (!Expect(req, Call(fn, &req))) return 1;
      if (dlclose(handle) != 0) {
        std::fprintf(stderr, "dlclose: %s\n", dlerror());
        return 1;
      }
    }
    std::printf("ok\n");
    return 0;
  }

  TransformFn fn = Load(lib, &handle);
  if (mode == "exit-in-call") {
    // Like a JVM closing the library and exiting under a thread that is
    // still waiting for its answer.
    std::thread([fn] {
      const std::string req = "late";
      Call(fn, &req);
      std::fprintf(stderr, "the call ended before the exit\n");
      std::_Exit(4);
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    dlclose(handle);
    std::printf("exiting\n");
    std::exit(0);
  }
  if (mode == "call" && argc >= 4) {
    std::string request(std::istreambuf_iterator<char>(std::cin), {});
    WriteFile(argv[3], Call(fn, &request));
  } else if (mode == "call-null" && argc >= 4) {
    WriteFile(argv[3], Call(fn, nullptr));
  } else if (mode == "big" && argc >= 5) {
    const std::string request(std::strtoul(argv[3], nullptr, 10), 'q');
    WriteFile(argv[4], Call(fn, &request));
  } else if (mode == "peak" && argc >= 5) {
    // The answer is only measured: a copy here would count against the
    // library.
    std::string request(std::strtoul(argv[3], nullptr, 10), 'q');
    char* answer = fn(request.data());
    if (answer == nullptr) return 3;
    const size_t length = std::strlen(answer);
    std::free(answer);
    std::ifstream status("/proc/self/status");
    std::string peak;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmHWM:")) peak = line.substr(6);
    }
    WriteFile(argv[4], std::to_string(length) + " " + std::to_string(std::atol(peak.c_str())));
  } else if (mode == "info" && argc >= 4) {
    const char* charset = Symbol<decltype(&FennicCharset)>(handle, "FennicCharset")();
    const char* path = Symbol<decltype(&FennicConfPath)>(handle, "FennicConfPath")();
    WriteFile(argv[3], std::string(charset) + "\t" + path);
  } else if (mode == "failure" && argc >= 4) {
    auto last = Symbol<decltype(&FennicLastFailure)>(handle, "FennicLastFailure");
    std::string request(std::istreambuf_iterator<char>(std::cin), {});
    // Another thread's failed call leaves this thread's record alone.
    std::thread([&] { Call(fn, nullptr); }).join();
    char none[4] = "x";
    if (last(none, sizeof none) != 0 || none[0] != '\0') return 1;
    Call(fn, &request);
    char message[2048];
    const int kind = last(message, sizeof message);
    // A buffer of one byte gets the NUL alone; NULL gets nothing.
    char one[1] = {'x'};
    if (last(one, 1) != kind || one[0] != '\0' || last(nullptr, 0) != kind) return 1;
    WriteFile(argv[3], std::to_string(kind) + "\t" + message);
  } else if (mode == "callback" && argc >= 4) {
    auto set = Symbol<decltype(&FennicSetLogCallback)>(handle, "FennicSetLogCallback");
    static char context[] = "ctx";
    set(OnRecord, context);
    std::string request(std::istreambuf_iterator<char>(std::cin), {});
    Call(fn, &request);
    set(nullptr, nullptr);
    std::lock_guard lock(records_mu);
    WriteFile(argv[3], records);
  } else if (mode == "seq") {
    const int n = std::atoi(arg);
    for (int i = 0; i < n; ++i) {
      const std::string req = "seq-" + std::to_string(i);
      if (!Expect(req, Call(fn, &req))) return 1;
    }
    std::printf("ok\n");
  } else if (mode == "threads" && argc >= 5) {
    const int threads = std::atoi(arg);
    const int calls = std::atoi(argv[4]);
    std::atomic<int> bad{0};
    std::atomic<int> waiting{threads};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        // Start together so that the calls overlap.
        waiting--;
        while (waiting.load() > 0) std::this_thread::yield();
        for (int i = 0; i < calls; ++i) {
          const std::string req = "t" + std::to_string(t) + "-c" + std::to_string(i);
          if (!Expect(req, Call(fn, &req))) bad++;
        }
      });
    }
    for (auto& th : pool) th.join();
    if (bad.load() != 0) return 1;
    std::printf("ok\n");
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  return 0;
}
