// SPDX-License-Identifier: Apache-2.0
package org.mirzel.fennic;

import java.io.ByteArrayOutputStream;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.Charset;
import java.nio.charset.MalformedInputException;
import java.nio.charset.StandardCharsets;
import java.nio.charset.UnmappableCharacterException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Collections;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.logging.Handler;
import java.util.logging.Level;
import java.util.logging.LogRecord;
import java.util.logging.Logger;

/**
 * Calls the binding against fennic-example-service, which answers
 * {"service":"fennic-example-service","bytes":N,"request":"<body>"}.
 *
 * <p>The service always receives UTF-8 (the library converts a GBK host's
 * request), and it echoes valid UTF-8 unchanged but turns any invalid byte
 * into U+FFFD. None of the requests here holds U+FFFD, so an answer equal to
 * the expected one, byte count included, proves that the service received
 * exactly the UTF-8 bytes of the request.
 *
 * <p>Usage: FennicTest LIBFENNIC utf-8|gbk SCRATCH CASES (the JVM runs with a
 * US-ASCII default charset, multiplex.conf's charset matching the second
 * argument, and jna.library.path naming the library's directory; CASES is the
 * table of multiplex.conf cases that the library's C++ tests read too).
 *
 * <p>{@code FennicTest probe LIBFENNIC} is the child the cases run in: it
 * loads the library once (which reads multiplex.conf once) and prints its
 * charset, the configuration path and the outcome of one transformOrThrow.
 */
public final class FennicTest {
  private static final int THREADS = 16;
  private static final int ROUNDS = 100;
  private static final int BIG_BYTES = 8 << 20;

  private static final AtomicInteger failures = new AtomicInteger();
  private static String libraryPath;

  public static void main(String[] args) throws Exception {
    if (args[0].equals("probe")) {
      probe(Paths.get(args[1]));
      return;
    }
    Path library = Paths.get(args[0]);
    libraryPath = library.toString();
    Charset charset = args[1].equals("gbk") ? Fennic.GBK : Fennic.UTF_8;
    if (!Charset.defaultCharset().equals(StandardCharsets.US_ASCII)) {
      fail("the test needs a US-ASCII default charset, not " + Charset.defaultCharset());
    }

    // Without a charset the binding takes multiplex.conf's, as the library does.
    Fennic fennic = Fennic.load(library);
    Fennic byName = Fennic.load();
    expectEqual(charset, fennic.charset(), "charset() of load(library)");
    expectEqual(charset, byName.charset(), "charset() of load()");
    expectEqual(charset, Fennic.load(library, charset).charset(), "charset() of an agreeing load");
    Charset other = charset.equals(Fennic.GBK) ? Fennic.UTF_8 : Fennic.GBK;
    expectThrows(IllegalArgumentException.class, () -> Fennic.load(library, other),
        "a charset that disagrees with multiplex.conf");
    expectThrows(IllegalArgumentException.class, () -> Fennic.load(other),
        "a charset that disagrees with multiplex.conf, by name");
    expectEqual(Paths.get(System.getenv("mirzel_conf_dir"), "multiplex.conf").toString(),
        fennic.confPath(), "confPath()");
    logBridge();
    confCases(Paths.get(args[2]), Paths.get(args[3]));
    failures(Paths.get(args[2]));

    List<String> requests = new ArrayList<>(Arrays.asList(
        "{\"sql\":\"select 1 from dual\",\"sourceDialect\":\"oracle\"}",
        "{\"sql\":\"select 订单编号, 金额 from 订单 where 状态 = '已付款'\"}",
        "中文，全角标点。",
        "price 100€, 单价 €5 and 价格€",
        "quotes \" backslash \\ tab \t newline \n return \r bell \u0007 del \u007f",
        ""));
    if (charset.equals(Fennic.UTF_8)) {
      requests.add("emoji \uD83D\uDE00 and Ωμέγα");
    }
    for (String request : requests) {
      expectEqual(expectedAnswer(request), fennic.transform(request), "answer to request " + requests.indexOf(request));
    }
    expectEqual(expectedAnswer(requests.get(0)), byName.transform(requests.get(0)),
        "answer through the library loaded by name");

    expectThrows(IllegalArgumentException.class, () -> fennic.transform("select 1\0 and more"),
        "a request holding U+0000");
    if (charset.equals(Fennic.GBK)) {
      Throwable e = expectThrows(UnmappableCharacterException.class,
          () -> fennic.transform("emoji \uD83D\uDE00"), "a request GBK cannot hold");
      expectEqual("request character U+1F600 \"\uD83D\uDE00\" at index 6 has no GBK form",
          String.valueOf(e.getMessage()), "the unmappable character and its index");
    }
    // A lone surrogate is refused in either charset (UTF-8's getBytes would
    // send '?').
    Throwable lone = expectThrows(MalformedInputException.class,
        () -> fennic.transform("lone \uD800 surrogate"), "a request holding a lone surrogate");
    expectEqual("request holds a lone surrogate, U+D800 at index 5",
        String.valueOf(lone.getMessage()), "the lone surrogate and its index");
    expectThrows(MalformedInputException.class, () -> fennic.transform("end \uDC00"),
        "a request ending in a low surrogate");

    // The checked and the asynchronous forms give the same answer.
    String sql = requests.get(1);
    expectEqual(expectedAnswer(sql), fennic.transformOrThrow(sql), "transformOrThrow");
    expectEqual(expectedAnswer(sql), fennic.transformAsync(sql).get(), "transformAsync");
    ExecutorService mine = Executors.newSingleThreadExecutor(r -> new Thread(r, "mine"));
    String[] ranOn = new String[1];
    expectEqual(expectedAnswer(sql), fennic.transformAsync(sql, r -> mine.execute(() -> {
      ranOn[0] = Thread.currentThread().getName();
      r.run();
    })).get(), "transformAsync on an executor");
    expectEqual("mine", ranOn[0], "the executor given");
    mine.shutdown();
    try {
      fennic.transformAsync("a\0b").get();
      fail("transformAsync of a request holding U+0000 completed");
    } catch (ExecutionException e) {
      expectEqual(IllegalArgumentException.class, e.getCause().getClass(),
          "transformAsync's failure");
    }
    expectThrows(IllegalArgumentException.class,
        () -> Fennic.load(library, StandardCharsets.ISO_8859_1), "a charset the library cannot speak");
    expectThrows(UnsatisfiedLinkError.class,
        () -> Fennic.load(Paths.get("no/such/libfennic.so"), charset), "a library that does not exist");

    String big = bigRequest(charset);
    concurrentCalls(fennic, big);

    if (failures.get() > 0) {
      System.err.println(failures.get() + " check(s) failed");
      System.exit(1);
    }
    System.out.println("ok: " + args[1]);
  }

  private static final List<String> records = Collections.synchronizedList(new ArrayList<>());

  // Installed before the first load: the library's start-up records come
  // through the System.Logger bridge into java.util.logging.
  static {
    Logger jul = Logger.getLogger(Fennic.LOGGER_NAME);
    jul.setLevel(Level.ALL);
    jul.setUseParentHandlers(false);
    jul.addHandler(new Handler() {
      @Override
      public void publish(LogRecord r) {
        records.add(r.getLevel() + " " + r.getMessage());
      }

      @Override
      public void flush() {}

      @Override
      public void close() {}
    });
  }

  private static void logBridge() {
    List<String> got;
    synchronized (records) {
      got = new ArrayList<>(records);
    }
    boolean version = false;
    for (String r : got) {
      version |= r.startsWith("INFO Svn\u7248\u672c\u53f7 [");
    }
    if (!version) {
      fail("no start-up record through System.Logger: " + got.size() + " records");
    }
  }

  // Each case of the shared table in a JVM of its own (the library reads
  // multiplex.conf once per process), four at a time: the charset the binding
  // takes and the path it reports are the library's.
  private static void confCases(Path scratch, Path table) throws Exception {
    List<String[]> cases = new ArrayList<>();
    for (String line : Files.readAllLines(table, StandardCharsets.UTF_8)) {
      if (line.isEmpty() || line.startsWith("#")) {
        continue;
      }
      String[] f = line.split("\t", -1);
      if (f.length != 5) {
        fail("a case without five fields: " + line);
        continue;
      }
      cases.add(f);
    }
    if (cases.size() < 30) {
      fail("only " + cases.size() + " cases in " + table);
    }
    ExecutorService pool = Executors.newFixedThreadPool(4);
    List<Future<?>> done = new ArrayList<>();
    for (int i = 0; i < cases.size(); i++) {
      String[] c = cases.get(i);
      Path dir = scratch.resolve("case" + i);
      done.add(pool.submit(() -> {
        Files.createDirectories(dir);
        Files.write(dir.resolve("multiplex.conf"), unescape(c[1]));
        List<String> out = runProbe(dir);
        expectEqual(Arrays.asList(c[4], dir.resolve("multiplex.conf").toString()),
            out.subList(0, Math.min(2, out.size())), "case \"" + c[0] + "\"");
        return null;
      }));
    }
    for (Future<?> f : done) {
      f.get();
    }
    pool.shutdown();
  }

  // Why there was no answer, as transformOrThrow reports it.
  private static void failures(Path scratch) throws Exception {
    Path dir = scratch.resolve("down");
    Files.createDirectories(dir);
    Files.write(dir.resolve("multiplex.conf"),
        "multi.server.url=http://127.0.0.1:1\nmulti.log.level=error\n"
            .getBytes(StandardCharsets.UTF_8));
    List<String> out = runProbe(dir);
    String want = "CONNECTION Request failed: Post \"http://127.0.0.1:1/multiplex/transformSql\": ";
    String got = out.size() > 2 ? out.get(2) : String.valueOf(out);
    expectEqual(want, got.substring(0, Math.min(got.length(), want.length())),
        "the failure of a call to a closed port");
  }

  // The table's escapes: \n \r \t \\, \xHH, \{N} for N bytes "x".
  private static byte[] unescape(String s) {
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    byte[] b = s.getBytes(StandardCharsets.UTF_8);
    for (int i = 0; i < b.length; i++) {
      if (b[i] != '\\' || i + 1 == b.length) {
        out.write(b[i]);
        continue;
      }
      char c = (char) b[++i];
      if (c == 'n') {
        out.write('\n');
      } else if (c == 'r') {
        out.write('\r');
      } else if (c == 't') {
        out.write('\t');
      } else if (c == 'x') {
        out.write(Integer.parseInt(new String(b, i + 1, 2, StandardCharsets.US_ASCII), 16));
        i += 2;
      } else if (c == '{') {
        int end = i;
        while (b[end] != '}') {
          end++;
        }
        int n = Integer.parseInt(new String(b, i + 1, end - i - 1, StandardCharsets.US_ASCII));
        for (int k = 0; k < n; k++) {
          out.write('x');
        }
        i = end;
      } else {
        out.write(c);
      }
    }
    return out.toByteArray();
  }

  // Runs "FennicTest probe" with mirzel_conf_dir = dir; its output lines.
  private static List<String> runProbe(Path dir) throws Exception {
    String java = Paths.get(System.getProperty("java.home"), "bin", "java").toString();
    ProcessBuilder pb = new ProcessBuilder(java,
        "-Dfile.encoding=US-ASCII",
        "-Djna.library.path=" + System.getProperty("jna.library.path"),
        "-Djna.tmpdir=" + System.getProperty("jna.tmpdir"),
        "-XX:TieredStopAtLevel=1",
        "-cp", System.getProperty("java.class.path"),
        FennicTest.class.getName(), "probe", libraryPath);
    pb.environment().put("mirzel_conf_dir", dir.toString());
    pb.redirectError(ProcessBuilder.Redirect.DISCARD);
    Process p = pb.start();
    byte[] out = p.getInputStream().readAllBytes();
    if (!p.waitFor(60, TimeUnit.SECONDS) || p.exitValue() != 0) {
      fail("probe in " + dir + " failed");
    }
    return Arrays.asList(new String(out, StandardCharsets.UTF_8).split("\n"));
  }

  private static void probe(Path library) throws Exception {
    Fennic f = Fennic.load(library);
    StringBuilder sb = new StringBuilder();
    sb.append(f.charset().name()).append('\n').append(f.confPath()).append('\n');
    try {
      String answer = f.transformOrThrow("x");
      sb.append("OK ").append(answer);
    } catch (FennicException e) {
      sb.append(e.kind()).append(' ').append(e.getMessage());
    }
    System.out.write(sb.append('\n').toString().getBytes(StandardCharsets.UTF_8));
    System.out.flush();
  }

  // Every thread sends requests that name it and its round, so an answer
  // given to the wrong thread shows; two threads also send the 8 MB request
  // while the others go on.
  private static void concurrentCalls(Fennic fennic, String big) throws InterruptedException {
    CountDownLatch start = new CountDownLatch(1);
    List<Thread> threads = new ArrayList<>();
    for (int t = 0; t < THREADS; t++) {
      final int id = t;
      Thread thread = new Thread(() -> {
        try {
          start.await();
          for (int round = 0; round < ROUNDS; round++) {
            String ascii = "{\"sql\":\"select " + id + " as thread, " + round + " as round\"}";
            String chinese = "{\"sql\":\"select 线程" + id + "，第" + round + "轮 from 订单\"}";
            expectEqual(expectedAnswer(ascii), fennic.transform(ascii), "thread " + id);
            expectEqual(expectedAnswer(chinese), fennic.transform(chinese), "thread " + id);
            if (round == ROUNDS / 2 && (id == 3 || id == 11)) {
              expectEqual(expectedAnswer(big), fennic.transform(big), "8 MB request, thread " + id);
            }
          }
        } catch (Exception e) {
          fail("thread " + id + ": " + e);
        }
      });
      threads.add(thread);
      thread.start();
    }
    start.countDown();
    for (Thread thread : threads) {
      thread.join();
    }
  }

  // A request of at least 8 MB in the host's charset, mixing ASCII, Chinese
  // and characters that the service escapes.
  private static String bigRequest(Charset charset) {
    String unit = "select 订单编号, \"金额\" from 订单 where 备注 = 'a\\b'\n";
    int unitBytes = unit.getBytes(charset).length;
    StringBuilder sb = new StringBuilder();
    sb.append("{\"sql\":\"");
    for (int bytes = 0; bytes < BIG_BYTES; bytes += unitBytes) {
      sb.append(unit);
    }
    return sb.append("\"}").toString();
  }

  // The service's answer: the body's byte count and the body as a JSON string.
  static String expectedAnswer(String request) {
    StringBuilder sb = new StringBuilder(request.length() + 80);
    sb.append("{\"service\":\"fennic-example-service\",\"bytes\":")
        .append(request.getBytes(StandardCharsets.UTF_8).length)
        .append(",\"request\":\"");
    for (int i = 0; i < request.length(); i++) {
      char c = request.charAt(i);
      switch (c) {
        case '"': sb.append("\\\""); break;
        case '\\': sb.append("\\\\"); break;
        case '\n': sb.append("\\n"); break;
        case '\r': sb.append("\\r"); break;
        case '\t': sb.append("\\t"); break;
        default:
          if (c < 0x20) {
            sb.append(String.format("\\u%04x", (int) c));
          } else {
            sb.append(c);
          }
      }
    }
    return sb.append("\"}").toString();
  }

  private interface Call {
    void run() throws Exception;
  }

  private static Throwable expectThrows(Class<? extends Throwable> type, Call call, String what) {
    try {
      call.run();
      fail(what + ": no " + type.getSimpleName());
    } catch (Throwable e) {
      if (!type.isInstance(e)) {
        fail(what + ": " + e + " instead of " + type.getSimpleName());
      }
      return e;
    }
    return null;
  }

  private static void expectEqual(Object expected, Object actual, String what) {
    if (expected.equals(actual)) {
      return;
    }
    String e = String.valueOf(expected);
    String a = String.valueOf(actual);
    int i = 0;
    while (i < e.length() && i < a.length() && e.charAt(i) == a.charAt(i)) {
      i++;
    }
    fail(what + ": expected " + e.length() + " chars, got " + a.length() + ", first difference at "
        + i + ": expected ..." + snippet(e, i) + "..., got ..." + snippet(a, i) + "...");
  }

  // Readable whatever the console's charset: non-ASCII characters escaped.
  private static String snippet(String s, int at) {
    StringBuilder sb = new StringBuilder();
    for (char c : s.substring(Math.max(0, at - 20), Math.min(s.length(), at + 20)).toCharArray()) {
      sb.append(c >= 0x20 && c < 0x7f ? String.valueOf(c) : String.format("\\u%04x", (int) c));
    }
    return sb.toString();
  }

  private static void fail(String message) {
    if (failures.incrementAndGet() <= 20) {
      System.err.println("FAIL " + message);
    }
  }
}
