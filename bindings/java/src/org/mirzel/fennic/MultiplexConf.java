// SPDX-License-Identifier: Apache-2.0
package org.mirzel.fennic;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Map;

/**
 * The charset that libfennic takes from {@code multiplex.conf}, found and read
 * by the library's own rules, so that the binding and the library cannot
 * disagree.
 *
 * <p>The file is {@code $mirzel_conf_dir/multiplex.conf}, or
 * {@code config/multiplex.conf} below the working directory when the variable
 * is unset or empty. The library speaks GBK when the file's last
 * {@code multi.charset} line has the value {@code 1}, and UTF-8 otherwise,
 * also when the file is missing, cannot be read, holds a line without
 * {@code =} or a line longer than 65,535 bytes (it then ignores the whole
 * file).
 */
final class MultiplexConf {
  static final String FILE_NAME = "multiplex.conf";
  private static final int MAX_LINE_BYTES = 65535;

  /** The file looked at. */
  final Path path;
  /** The charset the library speaks with this file. */
  final java.nio.charset.Charset charset;
  /** Why the file gave that charset, for messages. */
  final String reason;

  private MultiplexConf(Path path, java.nio.charset.Charset charset, String reason) {
    this.path = path;
    this.charset = charset;
    this.reason = reason;
  }

  /** Finds the file the way the library does in this process and reads it. */
  static MultiplexConf find() {
    return read(locate(System.getenv(), Paths.get(System.getProperty("user.dir"))));
  }

  /** The file's path for this environment and working directory. */
  static Path locate(Map<String, String> env, Path workingDirectory) {
    String dir = env.get("mirzel_conf_dir");
    Path base = dir == null || dir.isEmpty() ? workingDirectory.resolve("config") : Paths.get(dir);
    return base.resolve(FILE_NAME).normalize();
  }

  /** Reads {@code path} by the library's rules. */
  static MultiplexConf read(Path path) {
    byte[] bytes;
    try {
      bytes = Files.readAllBytes(path);
    } catch (IOException e) {
      return new MultiplexConf(path, Fennic.UTF_8, "it cannot be read (" + e + ")");
    }
    String charsetValue = null;
    int start = 0;
    int lineNumber = 0;
    while (start < bytes.length) {
      lineNumber++;
      int lf = indexOf(bytes, (byte) '\n', start);
      int end = lf < 0 ? bytes.length : lf;
      if (end - start > MAX_LINE_BYTES) {
        return new MultiplexConf(path, Fennic.UTF_8,
            "line " + lineNumber + " is longer than " + MAX_LINE_BYTES + " bytes");
      }
      int stop = end > start && bytes[end - 1] == '\r' ? end - 1 : end;
      String line = decode(bytes, start, stop - start);
      start = lf < 0 ? bytes.length : lf + 1;
      if (line.isEmpty() || trim(line).startsWith("#")) {
        continue;
      }
      int eq = line.indexOf('=');
      if (eq < 0) {
        return new MultiplexConf(path, Fennic.UTF_8, "line " + lineNumber + " has no \"=\"");
      }
      String key = trim(line.substring(0, eq));
      String value = trim(line.substring(eq + 1));
      if (value.isEmpty() || value.equals("\"\"")) {
        continue;
      }
      if (key.equals("multi.charset")) {
        charsetValue = value;
      }
    }
    if (charsetValue == null) {
      return new MultiplexConf(path, Fennic.UTF_8, "it sets no multi.charset");
    }
    return new MultiplexConf(path, charsetValue.equals("1") ? Fennic.GBK : Fennic.UTF_8,
        "multi.charset = " + charsetValue);
  }

  private static int indexOf(byte[] bytes, byte b, int from) {
    for (int i = from; i < bytes.length; i++) {
      if (bytes[i] == b) {
        return i;
      }
    }
    return -1;
  }

  // Bytes that are not UTF-8 become U+FFFD, which is not white space and never
  // equal to a key or value that matters here.
  private static String decode(byte[] bytes, int offset, int length) {
    try {
      return StandardCharsets.UTF_8.newDecoder()
          .onMalformedInput(CodingErrorAction.REPLACE)
          .onUnmappableCharacter(CodingErrorAction.REPLACE)
          .decode(ByteBuffer.wrap(bytes, offset, length))
          .toString();
    } catch (java.nio.charset.CharacterCodingException e) {
      throw new AssertionError(e);  // REPLACE never reports
    }
  }

  /** Removes white space as the library does: ASCII and Unicode spaces. */
  static String trim(String s) {
    int begin = 0;
    int end = s.length();
    while (begin < end && isSpace(s.codePointAt(begin))) {
      begin += Character.charCount(s.codePointAt(begin));
    }
    while (end > begin && isSpace(s.codePointBefore(end))) {
      end -= Character.charCount(s.codePointBefore(end));
    }
    return s.substring(begin, end);
  }

  private static boolean isSpace(int c) {
    switch (c) {
      case '\t':
      case '\n':
      case 0x0B:
      case '\f':
      case '\r':
      case ' ':
      case 0x85:
      case 0xA0:
      case 0x1680:
      case 0x2028:
      case 0x2029:
      case 0x202F:
      case 0x205F:
      case 0x3000:
        return true;
      default:
        return c >= 0x2000 && c <= 0x200A;
    }
  }
}
