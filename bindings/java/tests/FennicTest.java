// SPDX-License-Identifier: Apache-2.0
package org.mirzel.fennic;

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
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicInteger;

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
 * <p>Usage: FennicTest LIBFENNIC utf-8|gbk SCRATCH (the JVM runs with a US-ASCII
 * default charset, multiplex.conf's charset matching the second argument,
 * and jna.library.path naming the library's directory).
 */
public final class FennicTest {
  private static final int THREADS = 16;
  private static final int ROUNDS = 100;
  private static final int BIG_BYTES = 8 << 20;

  private static final AtomicInteger failures = new AtomicInteger();

  public static void main(String[] args) throws Exception {
    Path library = Paths.get(args[0]);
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
    confRules(Paths.get(args[2]));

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
      expectThrows(UnmappableCharacterException.class, () -> fennic.transform("emoji \uD83D\uDE00"),
          "a request GBK cannot hold");
    } else {
      expectThrows(MalformedInputException.class, () -> fennic.transform("lone \uD800 surrogate"),
          "a request holding a lone surrogate");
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

  // The file is found and read by the library's rules.
  private static void confRules(Path scratch) throws Exception {
    Path cwd = Paths.get("/work");
    Map<String, String> env = new HashMap<>();
    expectEqual(Paths.get("/work/config/multiplex.conf"), MultiplexConf.locate(env, cwd),
        "no mirzel_conf_dir");
    env.put("mirzel_conf_dir", "");
    expectEqual(Paths.get("/work/config/multiplex.conf"), MultiplexConf.locate(env, cwd),
        "an empty mirzel_conf_dir");
    env.put("mirzel_conf_dir", "/etc/mirzel/./x/../");
    expectEqual(Paths.get("/etc/mirzel/multiplex.conf"), MultiplexConf.locate(env, cwd),
        "mirzel_conf_dir cleaned");

    String longLine = "#" + new String(new char[65534]).replace('\0', 'x');
    Object[][] cases = {
        {"multi.charset=1\n", Fennic.GBK},
        {"multi.charset = 1 \r\n", Fennic.GBK},
        {"multi.charset=1", Fennic.GBK},
        {"multi.charset=\u30001\u3000\n", Fennic.GBK},  // ideographic spaces are trimmed
        {"multi.charset=1\nmulti.charset=0\n", Fennic.UTF_8},  // the last line wins
        {"multi.charset=0\nmulti.charset=\"\"\n", Fennic.UTF_8},
        {"multi.charset=1\nmulti.charset=\n", Fennic.GBK},  // empty: not given
        {"multi.charset=GBK\n", Fennic.UTF_8},
        {"multi.charset=\"1\"\n", Fennic.UTF_8},
        {"Multi.Charset=1\n", Fennic.UTF_8},
        {"# multi.charset=1\n\n  \t# x\nmulti.charset=1\n", Fennic.GBK},
        {"multi.charset=1 # GBK\n", Fennic.UTF_8},
        // A line without "=" or one too long: the library ignores the whole file.
        {"multi.charset=1\nno equals sign\n", Fennic.UTF_8},
        {"multi.charset=1\n \n", Fennic.UTF_8},
        {"multi.charset=1\n" + longLine + "\n", Fennic.GBK},
        {"multi.charset=1\n" + longLine + "x\n", Fennic.UTF_8},
        {"multi.charset=1\n" + longLine + "\r\n", Fennic.UTF_8},  // the CR counts
        {"", Fennic.UTF_8},
    };
    Path file = scratch.resolve("rules.conf");
    for (Object[] c : cases) {
      Files.write(file, ((String) c[0]).getBytes(StandardCharsets.UTF_8));
      String shown = ((String) c[0]).length() > 60 ? "a long line" : (String) c[0];
      expectEqual(c[1], MultiplexConf.read(file).charset, "charset of [" + shown + "]");
    }
    expectEqual(Fennic.UTF_8, MultiplexConf.read(scratch.resolve("missing.conf")).charset,
        "a missing file");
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

  private static void expectThrows(Class<? extends Throwable> type, Call call, String what) {
    try {
      call.run();
      fail(what + ": no " + type.getSimpleName());
    } catch (Throwable e) {
      if (!type.isInstance(e)) {
        fail(what + ": " + e + " instead of " + type.getSimpleName());
      }
    }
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
