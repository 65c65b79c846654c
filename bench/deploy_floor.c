// SPDX-License-Identifier: Apache-2.0
// The floors of a deployment: inflates archive entries to their destinations
// with no more than each way of writing needs, so that bench/install-bench can
// set ostrel's time against them.
//
// usage: deploy_floor MODE PLAN
//   MODE    nosync   open the destination with O_TRUNC, write, close; no sync
//           naive    per file: temporary file beside the destination, fsync,
//                    rename, fsync of the directory
//           batched  per file: temporary file, writeback started while and
//                    after writing (sync_file_range); then every temporary
//                    file fsynced, all renamed, each directory fsynced once
//           grouped  as batched, but the files of each group (a microservice:
//                    plan lines up to a blank line) are fsynced and renamed
//                    before the next group is written; each directory is
//                    still fsynced once at the end. What a deployment that
//                    swaps each microservice in whole, after its files are
//                    durable, needs at least
//   PLAN    lines of ARCHIVE<TAB>ENTRY<TAB>DESTINATION; an ENTRY of "-"
//           copies the file ARCHIVE as it is (the configuration files)
// Any error ends the run with a message and status 1.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

enum { kBufferSize = 256 * 1024 };
// Batched mode starts writeback of a big file every this many bytes.
static const off_t kWritebackStep = 8 << 20;

enum Mode { kNoSync, kNaive, kBatched, kGrouped };

static void Die(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fputs("deploy_floor: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  exit(1);
}

static void* Grow(void* p, size_t* capacity, size_t count, size_t size) {
  if (count < *capacity) return p;
  *capacity = *capacity ? *capacity * 2 : 64;
  p = realloc(p, *capacity * size);
  if (!p) Die("out of memory");
  return p;
}

// Open archives, looked up by path (a plan names only a few).
struct Archive {
  char* path;
  zip_t* zip;
};
static struct Archive* archives;
static size_t archive_count, archive_capacity;

static zip_t* OpenArchive(const char* path) {
  for (size_t i = 0; i < archive_count; ++i) {
    if (strcmp(archives[i].path, path) == 0) return archives[i].zip;
  }
  int error = 0;
  zip_t* zip = zip_open(path, ZIP_RDONLY, &error);
  if (!zip) {
    zip_error_t e;
    zip_error_init_with_code(&e, error);
    Die("%s: %s", path, zip_error_strerror(&e));
  }
  archives = Grow(archives, &archive_capacity, archive_count, sizeof *archives);
  archives[archive_count++] = (struct Archive){strdup(path), zip};
  return zip;
}

// A reader of one plan row's content: an archive entry or a plain file.
struct Source {
  zip_file_t* entry;
  int fd;
  const char* name;
};

static struct Source OpenSource(const char* archive, const char* entry) {
  struct Source s = {NULL, -1, entry};
  if (strcmp(entry, "-") == 0) {
    s.name = archive;
    s.fd = open(archive, O_RDONLY | O_CLOEXEC);
    if (s.fd < 0) Die("%s: %s", archive, strerror(errno));
    return s;
  }
  zip_t* zip = OpenArchive(archive);
  zip_int64_t index = zip_name_locate(zip, entry, ZIP_FL_ENC_RAW);
  if (index < 0) Die("%s: no entry %s", archive, entry);
  s.entry = zip_fopen_index(zip, (zip_uint64_t)index, 0);
  if (!s.entry) Die("%s: %s: %s", archive, entry, zip_strerror(zip));
  return s;
}

static ssize_t ReadSource(struct Source* s, char* buffer) {
  ssize_t n = s->entry ? (ssize_t)zip_fread(s->entry, buffer, kBufferSize)
                       : read(s->fd, buffer, kBufferSize);
  if (n < 0) {
    Die("%s: %s", s->name,
        s->entry ? zip_error_strerror(zip_file_get_error(s->entry)) : strerror(errno));
  }
  return n;
}

static void CloseSource(struct Source* s) {
  if (s->entry) zip_fclose(s->entry);
  if (s->fd >= 0) close(s->fd);
}

static void WriteAll(int fd, const char* data, size_t size, const char* path) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      Die("%s: %s", path, strerror(errno));
    }
    data += n;
    size -= (size_t)n;
  }
}

// Copies the source to fd; with `writeback`, starts writeback of each full
// step as it is written.
static void Copy(struct Source* s, int fd, const char* path, int writeback) {
  static char buffer[kBufferSize];
  off_t written = 0, started = 0;
  ssize_t n;
  while ((n = ReadSource(s, buffer)) > 0) {
    WriteAll(fd, buffer, (size_t)n, path);
    written += n;
    if (writeback && written - started >= kWritebackStep) {
      if (sync_file_range(fd, started, written - started, SYNC_FILE_RANGE_WRITE) != 0) {
        Die("%s: sync_file_range: %s", path, strerror(errno));
      }
      started = written;
    }
  }
}

static char* DirName(const char* path) {
  const char* slash = strrchr(path, '/');
  if (!slash) return strdup(".");
  if (slash == path) return strdup("/");
  return strndup(path, (size_t)(slash - path));
}

static void SyncDir(const char* dir) {
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0) Die("%s: %s", dir, strerror(errno));
  close(fd);
}

static int CreateTemp(const char* dest, char** temp) {
  char* dir = DirName(dest);
  if (asprintf(temp, "%s/.deploy-floor-XXXXXX", dir) < 0) Die("out of memory");
  free(dir);
  int fd = mkostemp(*temp, O_CLOEXEC);
  if (fd < 0 || fchmod(fd, 0644) != 0) Die("%s: %s", *temp, strerror(errno));
  return fd;
}

// A file written in batched mode, waiting for its fsync and rename.
struct Pending {
  int fd;
  char* temp;
  char* dest;
};

// Fsyncs every pending file, then renames them all; their destinations are
// added to `landed`.
static void Land(struct Pending* pending, size_t* count, char*** landed, size_t* landed_count,
                 size_t* landed_capacity) {
  for (size_t i = 0; i < *count; ++i) {
    if (fsync(pending[i].fd) != 0 || close(pending[i].fd) != 0) {
      Die("%s: %s", pending[i].temp, strerror(errno));
    }
  }
  for (size_t i = 0; i < *count; ++i) {
    if (rename(pending[i].temp, pending[i].dest) != 0) {
      Die("%s -> %s: %s", pending[i].temp, pending[i].dest, strerror(errno));
    }
    free(pending[i].temp);
    *landed = Grow(*landed, landed_capacity, *landed_count, sizeof **landed);
    (*landed)[(*landed_count)++] = pending[i].dest;
  }
  *count = 0;
}

int main(int argc, char** argv) {
  if (argc != 3) Die("usage: deploy_floor nosync|naive|batched|grouped PLAN");
  enum Mode mode;
  if (strcmp(argv[1], "nosync") == 0) {
    mode = kNoSync;
  } else if (strcmp(argv[1], "naive") == 0) {
    mode = kNaive;
  } else if (strcmp(argv[1], "batched") == 0) {
    mode = kBatched;
  } else if (strcmp(argv[1], "grouped") == 0) {
    mode = kGrouped;
  } else {
    Die("unknown mode %s", argv[1]);
  }
  FILE* plan = fopen(argv[2], "r");
  if (!plan) Die("%s: %s", argv[2], strerror(errno));
  // Batched mode holds every file open until the end.
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }

  struct Pending* pending = NULL;
  size_t pending_count = 0, pending_capacity = 0;
  char** landed = NULL;  // destinations renamed, for the directory syncs
  size_t landed_count = 0, landed_capacity = 0;
  char* line = NULL;
  size_t line_capacity = 0;
  ssize_t length;
  while ((length = getline(&line, &line_capacity, plan)) > 0) {
    if (line[length - 1] == '\n') line[--length] = '\0';
    if (length == 0) {
      if (mode == kGrouped) Land(pending, &pending_count, &landed, &landed_count, &landed_capacity);
      continue;
    }
    char* archive = line;
    char* entry = strchr(archive, '\t');
    char* dest = entry ? strchr(entry + 1, '\t') : NULL;
    if (!dest) Die("%s: not ARCHIVE<TAB>ENTRY<TAB>DESTINATION: %s", argv[2], line);
    *entry++ = '\0';
    *dest++ = '\0';

    struct Source source = OpenSource(archive, entry);
    if (mode == kNoSync) {
      int fd = open(dest, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) Die("%s: %s", dest, strerror(errno));
      Copy(&source, fd, dest, 0);
      if (close(fd) != 0) Die("%s: %s", dest, strerror(errno));
    } else {
      char* temp;
      int fd = CreateTemp(dest, &temp);
      Copy(&source, fd, temp, mode == kBatched || mode == kGrouped);
      if (mode == kNaive) {
        if (fsync(fd) != 0 || close(fd) != 0) Die("%s: %s", temp, strerror(errno));
        if (rename(temp, dest) != 0) Die("%s -> %s: %s", temp, dest, strerror(errno));
        char* dir = DirName(dest);
        SyncDir(dir);
        free(dir);
        free(temp);
      } else {
        if (sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0) {
          Die("%s: sync_file_range: %s", temp, strerror(errno));
        }
        pending = Grow(pending, &pending_capacity, pending_count, sizeof *pending);
        pending[pending_count++] = (struct Pending){fd, temp, strdup(dest)};
      }
    }
    CloseSource(&source);
  }
  if (ferror(plan)) Die("%s: %s", argv[2], strerror(errno));
  fclose(plan);
  free(line);

  if (mode == kBatched || mode == kGrouped) {
    Land(pending, &pending_count, &landed, &landed_count, &landed_capacity);
    // Each distinct directory once; a plan has some hundreds of rows at most.
    char** dirs = NULL;
    size_t dir_count = 0, dir_capacity = 0;
    for (size_t i = 0; i < landed_count; ++i) {
      char* dir = DirName(landed[i]);
      size_t j = 0;
      while (j < dir_count && strcmp(dirs[j], dir) != 0) ++j;
      if (j < dir_count) {
        free(dir);
        continue;
      }
      dirs = Grow(dirs, &dir_capacity, dir_count, sizeof *dirs);
      dirs[dir_count++] = dir;
      SyncDir(dir);
    }
  }
  for (size_t i = 0; i < archive_count; ++i) zip_discard(archives[i].zip);
  return 0;
}
