// SPDX-License-Identifier: Apache-2.0
package org.mirzel.fennic;

import com.sun.jna.Callback;
import com.sun.jna.Memory;
import com.sun.jna.Native;
import com.sun.jna.NativeLong;
import com.sun.jna.Pointer;
import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.Charset;
import java.nio.charset.CharsetEncoder;
import java.nio.charset.CoderResult;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.MalformedInputException;
import java.nio.charset.StandardCharsets;
import java.nio.charset.UnmappableCharacterException;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.Objects;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.Executor;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * Calls {@code TransformMultiSQL} of libfennic with Java strings.
 *
 * <p>The library reads bytes in the charset that {@code multi.charset} of its
 * {@code multiplex.conf} gives it: GBK when it is 1, else UTF-8. Loading asks
 * the library which one is in force ({@code FennicCharset}); requests are
 * encoded and answers decoded in it, never in the JVM's default charset. A
 * charset named explicitly must be the library's, or loading is refused.
 *
 * <p>Loading also routes the library's log records to the
 * {@link System.Logger} named {@value #LOGGER_NAME} (so to java.util.logging,
 * or to SLF4J through its bridge) instead of standard error, at the levels
 * DEBUG, INFO, WARNING and ERROR; {@code multi.log.level} still decides which
 * records the library produces. The records of the library's start-up come
 * first (they also went to standard error, before the JVM could take them).
 *
 * <p>An instance holds no mutable state: any number of threads may call at
 * once. A call blocks its thread until the library returns; interrupting the
 * thread does not end it. To bound a call, set {@code multi.server.timeout} in
 * {@code multiplex.conf}.
 *
 * <pre>{@code
 * Fennic fennic = Fennic.load();   // libfennic.so from jna.library.path
 * String answer = fennic.transform("{\"sql\":\"select 1 from dual\"}");
 * try {
 *   answer = fennic.transformOrThrow(request);
 * } catch (FennicException e) {
 *   // e.kind(), e.getMessage(): why there was no answer
 * }
 * }</pre>
 */
public final class Fennic {
  /** The host charset for {@code multi.charset = 1}. */
  public static final Charset GBK = Charset.forName("GBK");
  /** The host charset for any other {@code multi.charset}. */
  public static final Charset UTF_8 = StandardCharsets.UTF_8;

  /** The name of the {@link System.Logger} that receives the library's records. */
  public static final String LOGGER_NAME = "org.mirzel.fennic";

  /**
   * The C side. The request goes as bytes because JNA encodes a String
   * argument with the JVM default charset; results are Pointers because a
   * String result would leak the malloc()ed buffer, and the library's own
   * strings are read in a charset named here.
   */
  interface Library extends com.sun.jna.Library {
    Pointer TransformMultiSQL(byte[] request);

    // The same function with the request in native memory: JNA passes a
    // byte[] by copying it into memory of its own and back again.
    Pointer TransformMultiSQL(Pointer request);

    Pointer FennicCharset();

    Pointer FennicConfPath();

    int FennicLastFailure(byte[] message, NativeLong size);

    void FennicSetLogCallback(LogCallback callback, Pointer context);
  }

  /** A record of the library's log: its level (-1 to 2) and its UTF-8 text. */
  interface LogCallback extends Callback {
    void invoke(int level, Pointer text, Pointer context);
  }

  // Referenced for as long as the class is loaded: the library keeps the
  // function pointer, whose Java side must not be collected.
  private static final LogCallback LOG_BRIDGE = new LogBridge();

  // The failure texts the library keeps are shorter.
  private static final int FAILURE_BYTES = 1024;

  // Requests from the first size up to the second are copied into native
  // memory that the calling thread keeps for its next call (at most the second
  // size a thread); smaller and larger ones go as arrays: for a small one the
  // two copies cost less than the two calls that fill native memory.
  private static final int ARRAY_REQUEST_BYTES = 8 << 10;
  private static final int KEPT_REQUEST_BYTES = 1 << 20;
  private static final ThreadLocal<Memory[]> REQUEST_MEMORY =
      ThreadLocal.withInitial(() -> new Memory[1]);

  private final Library library;
  private final Charset charset;
  private final String confPath;

  private Fennic(Library library, Charset charset, String confPath) {
    this.library = library;
    this.charset = charset;
    this.confPath = confPath;
  }

  /**
   * Loads libfennic by name, in the charset the library speaks. JNA looks in
   * {@code jna.library.path}, then {@code LD_LIBRARY_PATH} and the system
   * library directories.
   *
   * @return the binding
   * @throws UnsatisfiedLinkError when the library cannot be found or loaded
   */
  public static Fennic load() {
    return load("fennic", null);
  }

  /**
   * Loads libfennic by name and checks that it speaks {@code charset}.
   *
   * @param charset {@link #GBK} or {@link #UTF_8}
   * @return the binding
   * @throws IllegalArgumentException when {@code charset} is neither, or is
   *     not the charset that {@code multiplex.conf} gave the library (which
   *     stays loaded: a library cannot be unloaded)
   * @throws UnsatisfiedLinkError when the library cannot be found or loaded
   */
  public static Fennic load(Charset charset) {
    return load("fennic", Objects.requireNonNull(charset, "charset"));
  }

  /**
   * Loads libfennic from an explicit file, in the charset the library speaks.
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
   * Loads libfennic from an explicit file and checks that it speaks
   * {@code charset}.
   *
   * @param library path of libfennic.so (relative paths are taken from the
   *     working directory)
   * @param charset {@link #GBK} or {@link #UTF_8}
   * @return the binding
   * @throws IllegalArgumentException when {@code charset} is neither, or is
   *     not the charset that {@code multiplex.conf} gave the library
   * @throws UnsatisfiedLinkError when the file cannot be loaded
   */
  public static Fennic load(Path library, Charset charset) {
    return load(library.toAbsolutePath().toString(), Objects.requireNonNull(charset, "charset"));
  }

  private static Fennic load(String nameOrPath, Charset requested) {
    if (requested != null && !requested.equals(GBK) && !requested.equals(UTF_8)) {
      throw new IllegalArgumentException("libfennic speaks GBK or UTF-8, not " + requested.name());
    }
    Library library = Native.load(nameOrPath, Library.class);
    // Both wait for the library's start-up, which has read multiplex.conf.
    Charset charset =
        "GBK".equals(library.FennicCharset().getString(0, "US-ASCII")) ? GBK : UTF_8;
    String confPath = library.FennicConfPath().getString(0, "UTF-8");
    library.FennicSetLogCallback(LOG_BRIDGE, null);
    if (requested != null && !requested.equals(charset)) {
      throw new IllegalArgumentException("charset " + requested.name()
          + " disagrees with libfennic, which speaks " + charset.name() + " as " + confPath
          + " makes it (multi.charset); load with Fennic.load() to follow the library, or set"
          + " multi.charset = " + (requested.equals(GBK) ? "1" : "0") + " there");
    }
    return new Fennic(library, charset, confPath);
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
   * The path of the {@code multiplex.conf} the library looked for when it was
   * loaded ({@code $mirzel_conf_dir/multiplex.conf}, else
   * {@code config/multiplex.conf} below the working directory), whether or not
   * it was there; the library's log says why a file was not used.
   *
   * @return the path as the library has it, decoded as UTF-8
   */
  public String confPath() {
    return confPath;
  }

  /**
   * Sends one request to the transform service and returns its answer.
   *
   * @param request the request text, passed to the service unchanged
   * @return the service's answer; the empty string when the library obtained
   *     none (its log says why; {@link #transformOrThrow} gives the reason).
   *     Bytes of the answer that are not valid in the charset become U+FFFD.
   * @throws CharacterCodingException when the request holds a character the
   *     charset cannot encode (for GBK, most characters outside Chinese and
   *     ASCII) or a lone surrogate, whose message names the character and its
   *     index; nothing is sent then
   * @throws IllegalArgumentException when the request holds U+0000, which
   *     would cut it short on the C side
   * @throws OutOfMemoryError when the library could not allocate the answer
   */
  public String transform(String request) throws CharacterCodingException {
    return decodeAndFree(send(request));
  }

  /**
   * Sends one request and returns the answer, or throws why there was none.
   *
   * @param request the request text, passed to the service unchanged
   * @return the service's answer, with a 2xx status and not empty
   * @throws FennicException when the library obtained no answer, the service
   *     answered with a status outside 2xx or an empty body, or a GBK
   *     conversion in the library failed: its {@link FennicException#kind()}
   *     and message say which, its {@link FennicException#answer()} holds
   *     what {@link #transform} returns for the call
   * @throws CharacterCodingException as {@link #transform} does
   * @throws IllegalArgumentException as {@link #transform} does
   */
  public String transformOrThrow(String request)
      throws FennicException, CharacterCodingException {
    String answer = decodeAndFree(send(request));
    // The library keeps the failure per thread: asked on the calling thread.
    byte[] message = new byte[FAILURE_BYTES];
    int kind = library.FennicLastFailure(message, new NativeLong(message.length));
    if (kind == 0) {
      return answer;
    }
    int length = 0;
    while (length < message.length && message[length] != 0) {
      length++;
    }
    throw new FennicException(FennicException.Kind.of(kind),
        new String(message, 0, length, StandardCharsets.UTF_8), answer);
  }

  /**
   * {@link #transformOrThrow} on a thread of the binding's own: one of a
   * pool of daemon threads that grows with the number of calls in progress.
   *
   * @param request the request text, passed to the service unchanged
   * @return a future of the answer, completed exceptionally with a
   *     {@link FennicException}, a {@link CharacterCodingException} or an
   *     {@link IllegalArgumentException} where {@link #transformOrThrow}
   *     throws one
   */
  public CompletableFuture<String> transformAsync(String request) {
    return transformAsync(request, CallThreads.POOL);
  }

  /**
   * {@link #transformOrThrow} on {@code executor}. Each call blocks the thread
   * that runs it until the library returns.
   *
   * @param request the request text, passed to the service unchanged
   * @param executor where the call runs
   * @return a future of the answer, completed exceptionally with a
   *     {@link FennicException}, a {@link CharacterCodingException} or an
   *     {@link IllegalArgumentException} where {@link #transformOrThrow}
   *     throws one, or with the executor's refusal
   */
  public CompletableFuture<String> transformAsync(String request, Executor executor) {
    Objects.requireNonNull(request, "request");
    Objects.requireNonNull(executor, "executor");
    CompletableFuture<String> future = new CompletableFuture<>();
    try {
      executor.execute(() -> {
        try {
          future.complete(transformOrThrow(request));
        } catch (Throwable e) {
          future.completeExceptionally(e);
        }
      });
    } catch (RuntimeException e) {
      future.completeExceptionally(e);
    }
    return future;
  }

  // Encodes the request and calls the library with it, NUL-terminated.
  private Pointer send(String request) throws CharacterCodingException {
    Encoded e = encode(request);
    if (e.length < ARRAY_REQUEST_BYTES || e.length >= KEPT_REQUEST_BYTES) {
      byte[] bytes = e.bytes.length > e.length ? e.bytes : Arrays.copyOf(e.bytes, e.length + 1);
      bytes[e.length] = 0;
      return library.TransformMultiSQL(bytes);
    }
    Memory[] kept = REQUEST_MEMORY.get();
    Memory memory = kept[0];
    if (memory == null || memory.size() <= e.length) {
      if (memory != null) {
        memory.close();
      }
      memory = new Memory(Math.max(4096, Integer.highestOneBit(e.length) * 2L));
      kept[0] = memory;
    }
    memory.write(0, e.bytes, 0, e.length);
    memory.setByte(e.length, (byte) 0);
    return library.TransformMultiSQL(memory);
  }

  private String decodeAndFree(Pointer answer) {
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

  // A request's bytes: the first `length` of `bytes`.
  private static final class Encoded {
    final byte[] bytes;
    final int length;

    Encoded(byte[] bytes, int length) {
      this.bytes = bytes;
      this.length = length;
    }
  }

  // The request's bytes, through the JDK's array paths (an encoder given a
  // CharBuffer without a backing array goes character by character). A
  // character the charset cannot hold is refused by name and index instead of
  // being sent as '?'.
  private Encoded encode(String request) throws CharacterCodingException {
    Objects.requireNonNull(request, "request");
    // In GBK and UTF-8 only U+0000 encodes to a zero byte.
    int nul = request.indexOf('\0');
    if (nul >= 0) {
      throw new IllegalArgumentException("request holds U+0000 at index " + nul);
    }
    if (charset.equals(UTF_8)) {
      // getBytes would send a lone surrogate as '?'.
      int lone = loneSurrogate(request);
      if (lone >= 0) {
        throw refused(false, request, lone);
      }
      byte[] utf8 = request.getBytes(StandardCharsets.UTF_8);
      return new Encoded(utf8, utf8.length);
    }
    CharsetEncoder encoder = charset.newEncoder()
        .onMalformedInput(CodingErrorAction.REPORT)
        .onUnmappableCharacter(CodingErrorAction.REPORT);
    CharBuffer in = CharBuffer.wrap(request.toCharArray());
    // GBK takes at most two bytes a character; one more for a NUL.
    byte[] out = new byte[request.length() * 2 + 1];
    ByteBuffer buffer = ByteBuffer.wrap(out, 0, out.length - 1);
    CoderResult result = encoder.encode(in, buffer, true);
    if (result.isUnderflow()) {
      result = encoder.flush(buffer);
    }
    if (result.isError()) {
      throw refused(result.isUnmappable(), request, in.position());
    }
    return new Encoded(out, buffer.position());
  }

  // The index of the first surrogate without its partner, or -1.
  private static int loneSurrogate(String s) {
    for (int i = 0; i < s.length(); i++) {
      char c = s.charAt(i);
      if (Character.isHighSurrogate(c) && i + 1 < s.length()
          && Character.isLowSurrogate(s.charAt(i + 1))) {
        i++;
      } else if (Character.isSurrogate(c)) {
        return i;
      }
    }
    return -1;
  }

  // The JDK's own exceptions say only "Input length = N"; these name the
  // character and its index.
  private CharacterCodingException refused(boolean unmappable, String request, int index) {
    int cp = request.codePointAt(index);
    // A lone surrogate cannot be shown on its own.
    boolean lone = cp >= Character.MIN_SURROGATE && cp <= Character.MAX_SURROGATE;
    String shown = lone ? "" : " \"" + new String(Character.toChars(cp)) + "\"";
    String what = String.format("U+%04X%s at index %d", cp, shown, index);
    if (unmappable) {
      return new UnmappableRequestCharacter(
          "request character " + what + " has no " + charset.name() + " form",
          Character.charCount(cp));
    }
    return new MalformedRequestCharacter("request holds a lone surrogate, " + what);
  }

  private static final class UnmappableRequestCharacter extends UnmappableCharacterException {
    private static final long serialVersionUID = 1L;
    private final String message;

    UnmappableRequestCharacter(String message, int length) {
      super(length);
      this.message = message;
    }

    @Override
    public String getMessage() {
      return message;
    }
  }

  private static final class MalformedRequestCharacter extends MalformedInputException {
    private static final long serialVersionUID = 1L;
    private final String message;

    MalformedRequestCharacter(String message) {
      super(1);
      this.message = message;
    }

    @Override
    public String getMessage() {
      return message;
    }
  }

  // The library's levels -1 to 2 as System.Logger's.
  private static final class LogBridge implements LogCallback {
    private final System.Logger logger = System.getLogger(LOGGER_NAME);

    @Override
    public void invoke(int level, Pointer text, Pointer context) {
      try {
        System.Logger.Level to = level <= -1 ? System.Logger.Level.DEBUG
            : level == 0 ? System.Logger.Level.INFO
            : level == 1 ? System.Logger.Level.WARNING
            : System.Logger.Level.ERROR;
        if (logger.isLoggable(to)) {
          logger.log(to, text.getString(0, "UTF-8"));
        }
      } catch (Throwable e) {
        // Nothing may return to the library as an exception.
      }
    }
  }

  // The threads of transformAsync(String): daemon threads, so that they never
  // keep the JVM alive, made when the first such call comes.
  private static final class CallThreads {
    private static final AtomicInteger COUNT = new AtomicInteger();
    static final ExecutorService POOL = Executors.newCachedThreadPool(r -> {
      Thread t = new Thread(r, "fennic-call-" + COUNT.incrementAndGet());
      t.setDaemon(true);
      return t;
    });
  }
}
