// SPDX-License-Identifier: Apache-2.0
package org.mirzel.fennic;

import com.sun.jna.Native;
import com.sun.jna.Pointer;
import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.Charset;
import java.nio.charset.CharsetEncoder;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.Objects;

/**
 * Calls {@code TransformMultiSQL} of libfennic with Java strings.
 *
 * <p>The library reads bytes in the charset named by {@code multi.charset} in
 * its {@code multiplex.conf}: GBK when it is 1, else UTF-8. {@link #load()}
 * finds that file by the library's own rules ({@code $mirzel_conf_dir}, else
 * {@code config/} below the working directory) and takes the same charset;
 * requests are encoded and answers decoded with it, never with the JVM's
 * default charset. A charset named explicitly must be the file's, or loading
 * is refused.
 *
 * <p>An instance holds no mutable state: any number of threads may call
 * {@link #transform} at once. A call blocks its thread until the library
 * returns; interrupting the thread does not end it. To bound a call, set
 * {@code multi.server.timeout} in {@code multiplex.conf}.
 *
 * <pre>{@code
 * Fennic fennic = Fennic.load();   // libfennic.so from jna.library.path
 * String answer = fennic.transform("{\"sql\":\"select 1 from dual\"}");
 * }</pre>
 */
public final class Fennic {
  /** The host charset for {@code multi.charset = 1}. */
  public static final Charset GBK = Charset.forName("GBK");
  /** The host charset for any other {@code multi.charset}. */
  public static final Charset UTF_8 = StandardCharsets.UTF_8;

  /**
   * The C side. The request goes as bytes because JNA encodes a String
   * argument with the JVM default charset; the result is a Pointer because a
   * String result would leak the malloc()ed buffer.
   */
  interface Library extends com.sun.jna.Library {
    Pointer TransformMultiSQL(byte[] request);
  }

  private final Library library;
  private final Charset charset;

  private Fennic(Library library, Charset charset) {
    this.library = library;
    this.charset = charset;
  }

  /**
   * Loads libfennic by name, in the charset its {@code multiplex.conf} names.
   * JNA looks in {@code jna.library.path}, then {@code LD_LIBRARY_PATH} and
   * the system library directories.
   *
   * @return the binding
   * @throws UnsatisfiedLinkError when the library cannot be found or loaded
   */
  public static Fennic load() {
    return load("fennic", null);
  }

  /**
   * Loads libfennic by name and checks that {@code multiplex.conf} names
   * {@code charset} too.
   *
   * @param charset {@link #GBK} or {@link #UTF_8}
   * @return the binding
   * @throws IllegalArgumentException when {@code charset} is neither, or is
   *     not the charset that {@code multiplex.conf} gives the library
   * @throws UnsatisfiedLinkError when the library cannot be found or loaded
   */
  public static Fennic load(Charset charset) {
    return load("fennic", Objects.requireNonNull(charset, "charset"));
  }

  /**
   * Loads libfennic from an explicit file, in the charset its
   * {@code multiplex.conf} names.
   *
   * @param library path of libfennic.so (relative paths are taken from the
   *     working directory)
   * @return the binding
   * @throws UnsatisfiedLinkError when the file cannot be loaded
   */
  public static Fennic load(Path library) {
    return load(library.toAbsolutePath().toString(), null);
  }

  /**
   * Loads libfennic from an explicit file and checks that
   * {@code multiplex.conf} names {@code charset} too.
   *
   * @param library path of libfennic.so (relative paths are taken from the
   *     working directory)
   * @param charset {@link #GBK} or {@link #UTF_8}
   * @return the binding
   * @throws IllegalArgumentException when {@code charset} is neither, or is
   *     not the charset that {@code multiplex.conf} gives the library
   * @throws UnsatisfiedLinkError when the file cannot be loaded
   */
  public static Fennic load(Path library, Charset charset) {
    return load(library.toAbsolutePath().toString(), Objects.requireNonNull(charset, "charset"));
  }

  // The library reads multiplex.conf once, when this process loads it; the
  // file is read here just before, by the same rules.
  private static Fennic load(String nameOrPath, Charset requested) {
    if (requested != null && !requested.equals(GBK) && !requested.equals(UTF_8)) {
      throw new IllegalArgumentException("libfennic speaks GBK or UTF-8, not " + requested.name());
    }
    MultiplexConf conf = MultiplexConf.find();
    if (requested != null && !requested.equals(conf.charset)) {
      throw new IllegalArgumentException("charset " + requested.name()
          + " disagrees with multiplex.conf, which makes libfennic speak " + conf.charset.name()
          + " (" + conf.path + ": " + conf.reason + "); load with Fennic.load() to follow the"
          + " file, or set multi.charset = " + (requested.equals(GBK) ? "1" : "0") + " there");
    }
    return new Fennic(Native.load(nameOrPath, Library.class), conf.charset);
  }

  /**
   * The charset requests are encoded in and answers decoded from.
   *
   * @return {@link #GBK} or {@link #UTF_8}
   */
  public Charset charset() {
    return charset;
  }

  /**
   * Sends one request to the transform service and returns its answer.
   *
   * @param request the request text, passed to the service unchanged
   * @return the service's answer; the empty string when the library obtained
   *     none (its log says why: set {@code multi.log.level = warn} to also see
   *     error statuses and empty answers). Bytes of the answer that are not valid in the
   *     charset become U+FFFD.
   * @throws CharacterCodingException when the request holds a character the
   *     charset cannot encode (for GBK, most characters outside Chinese and
   *     ASCII) or a lone surrogate; nothing is sent then
   * @throws IllegalArgumentException when the request holds U+0000, which
   *     would cut it short on the C side
   * @throws OutOfMemoryError when the library could not allocate the answer
   */
  public String transform(String request) throws CharacterCodingException {
    Objects.requireNonNull(request, "request");
    // In GBK and UTF-8 only U+0000 encodes to a zero byte.
    int nul = request.indexOf('\0');
    if (nul >= 0) {
      throw new IllegalArgumentException("request holds U+0000 at index " + nul);
    }
    byte[] bytes = encodeWithNul(request);
    Pointer answer = library.TransformMultiSQL(bytes);
    if (answer == null) {
      throw new OutOfMemoryError("libfennic could not allocate the answer");
    }
    try {
      long length = answer.indexOf(0, (byte) 0);
      if (length > Integer.MAX_VALUE - 8) {
        throw new OutOfMemoryError("answer of " + length + " bytes does not fit a Java array");
      }
      byte[] answerBytes = answer.getByteArray(0, (int) length);
      return new String(charset.equals(GBK) ? euroAsPair(answerBytes) : answerBytes, charset);
    } finally {
      Native.free(Pointer.nativeValue(answer));
    }
  }

  // The library writes the euro sign as the single byte 0x80 (code page 936),
  // which Java's GBK decodes as U+FFFD; its two-byte form A2E3 decodes right.
  private static byte[] euroAsPair(byte[] gbk) {
    int euros = 0;
    for (int i = 0; i < gbk.length; i += (gbk[i] & 0xFF) > 0x80 ? 2 : 1) {
      if ((gbk[i] & 0xFF) == 0x80) {
        euros++;
      }
    }
    if (euros == 0) {
      return gbk;
    }
    byte[] out = new byte[gbk.length + euros];
    int o = 0;
    for (int i = 0; i < gbk.length; i++) {
      int b = gbk[i] & 0xFF;
      if (b == 0x80) {
        out[o++] = (byte) 0xA2;
        out[o++] = (byte) 0xE3;
        continue;
      }
      out[o++] = gbk[i];
      if (b > 0x80 && i + 1 < gbk.length) {
        out[o++] = gbk[++i];
      }
    }
    return Arrays.copyOf(out, o);
  }

  // The request's bytes followed by the terminating NUL. The encoder refuses
  // what it cannot map instead of sending '?' in its place.
  private byte[] encodeWithNul(String request) throws CharacterCodingException {
    CharsetEncoder encoder = charset.newEncoder()
        .onMalformedInput(CodingErrorAction.REPORT)
        .onUnmappableCharacter(CodingErrorAction.REPORT);
    ByteBuffer encoded = encoder.encode(CharBuffer.wrap(request));
    int length = encoded.remaining();
    byte[] bytes = new byte[length + 1];
    encoded.get(bytes, 0, length);
    return bytes;
  }
}
