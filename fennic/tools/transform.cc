// SPDX-License-Identifier: Apache-2.0
// fennic-transform: loads libfennic.so by path, sends standard input through
// TransformMultiSQL as one request and writes the answer to standard output.
// Operators use it to check a multiplex.conf against their transform service.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fennic.h"

namespace {

// Settles on a library path from the arguments or from the program's own location, loads the
// library at run time and looks up one function by name. Standard input is read whole before the
// single call. Loading, lookup and reading failures end with status 2 before the call is made,
// while a null or empty answer ends with status 1.
constexpr const char* kUsage =
    "usage: fennic-transform [--lib PATH]\n"
    "\n"
    "Reads one request from standard input (up to the first NUL byte), sends it\n"
    "through TransformMultiSQL of the library and writes the answer, unchanged\n"
    "and without an added newline, to standard output. The library reads\n"
    "multiplex.conf from $mirzel_conf_dir (default ./config) when it is loaded;\n"
    "its log goes to standard error.\n"
    "\n"
    "  --lib PATH  the library to load (default: ../lib/libfennic.so beside\n"
    "              this program's directory)\n"
    "\n"
    "Exit status: 0 answer received, 1 empty answer (see the log), 2 usage or\n"
    "loading error.\n";

// readlink adds no terminating NUL, so the string is built from the returned length. With
// /opt/x/bin/tool the result is /opt/x/bin; when the link cannot be read it is ".", the current
// directory.
std::string ExecutableDir() {
  std::vector<char> buf(4096);
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return ".";
  std::string path(buf.data(), static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string DefaultLibrary() {
  const std::string dir = ExecutableDir();
  const std::string build_tree = dir + "/../lib/libfennic.so";
  const std::string installed = dir + "/" FENNIC_INSTALL_LIB_DIR "/libfennic.so";
  // The installed path wins only when it exists and the build tree path does not. When neither
  // exists the build tree path is returned, and the loading error then names it.
  if (access(build_tree.c_str(), F_OK) != 0 && access(installed.c_str(), F_OK) == 0)
    return installed;
  return build_tree;
}

// fread returns 0 both at the end of input and on an error, so ferror decides the result. Bytes
// read before an error stay in the string.
bool ReadAll(FILE* in, std::string* out) {
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, in)) > 0) out->append(buf, n);
  return !ferror(in);
}

}  // namespace

int main(int argc, char** argv) {
  std::string lib;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // A "--lib" in last place has no value to take and falls through to the unexpected argument
    // error.
    if (arg == "--lib" && i + 1 < argc) {
      lib = argv[++i];
    } else if (arg.starts_with("--lib=")) {
      lib = std::string(arg.substr(6));
    } else {
      std::fprintf(stderr, "fennic-transform: unexpected argument %s\n\n%s", argv[i], kUsage);
      return 2;
    }
  }
  // "--lib=" with nothing after it also ends up here and gets the default.
  if (lib.empty()) lib = DefaultLibrary();

  // RTLD_NOW resolves the library's undefined functions at once, so a missing one is reported here
  // and not in the middle of the call.
  void* handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "fennic-transform: cannot load %s: %s\n", lib.c_str(), dlerror());
    return 2;
  }
  using TransformFn = decltype(&TransformMultiSQL);
  // The type comes from the declaration in the header through decltype, which does not evaluate
  // its operand, so the program need not be linked against the library.
  auto transform = reinterpret_cast<TransformFn>(dlsym(handle, "TransformMultiSQL"));
  if (transform == nullptr) {
    std::fprintf(stderr, "fennic-transform: %s has no TransformMultiSQL: %s\n", lib.c_str(),
                 dlerror());
    return 2;
  }

  std::string request;
  if (!ReadAll(stdin, &request)) {
    std::fprintf(stderr, "fennic-transform: reading standard input: %s\n", std::strerror(errno));
    return 2;
  }
  char* answer = transform(request.data());
  if (answer == nullptr) {
    std::fprintf(stderr, "fennic-transform: out of memory\n");
    return 1;
  }
  // The length is measured before the buffer is freed because the exit status below still depends
  // on it.
  const size_t len = std::strlen(answer);
  std::fwrite(answer, 1, len, stdout);
  std::fflush(stdout);
  std::free(answer);
  if (len == 0) {
    std::fprintf(stderr,
                 "fennic-transform: empty answer (no response from the transform service)\n");
    return 1;
  }
  return 0;
}
