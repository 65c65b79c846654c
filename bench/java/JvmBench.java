// SPDX-License-Identifier: Apache-2.0
// One run of the JVM benchmark: one client at one thread count against an
// outside transform service (bench/jvm-bench starts nginx for it), printing
//
//   run client=NAME threads=N calls_per_s=X cpu_us=C p50_us=P p99_us=Q failures=F
//
// cpu_us is the CPU time of the whole JVM per call (compiler and collector
// threads included: what the client costs its host). Clients:
//
//   binding        org.mirzel.fennic.Fennic.transform (libfennic through JNA)
//   httpclient     one shared java.net.http.HttpClient, HTTP/1.1
//   urlconnection  java.net.HttpURLConnection, the JDK's keep-alive cache
//
// usage: JvmBench --client NAME --url BASE --request FILE --expect BYTES
//                 [--threads N] [--seconds S] [--warmup S] [--lib PATH]
import java.io.InputStream;
import java.io.OutputStream;
import java.lang.management.ManagementFactory;
import java.net.HttpURLConnection;
import java.net.URI;
import java.net.URL;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.atomic.AtomicInteger;
import org.mirzel.fennic.Fennic;

public final class JvmBench {
  interface Caller {
    // The answer's length in bytes (UTF-8), or -1.
    int call(String request) throws Exception;
  }

  private static volatile int phase;  // 0 warm-up, 1 measured, 2 stop

  public static void main(String[] args) throws Exception {
    String client = "binding";
    String base = null;
    String requestFile = null;
    String lib = null;
    int threads = 1;
    int expect = -1;
    double seconds = 1;
    double warmup = 1;
    for (int i = 0; i + 1 < args.length; i += 2) {
      switch (args[i]) {
        case "--client": client = args[i + 1]; break;
        case "--url": base = args[i + 1]; break;
        case "--request": requestFile = args[i + 1]; break;
        case "--expect": expect = Integer.parseInt(args[i + 1]); break;
        case "--threads": threads = Integer.parseInt(args[i + 1]); break;
        case "--seconds": seconds = Double.parseDouble(args[i + 1]); break;
        case "--warmup": warmup = Double.parseDouble(args[i + 1]); break;
        case "--lib": lib = args[i + 1]; break;
        default: throw new IllegalArgumentException("unknown argument " + args[i]);
      }
    }
    String request = new String(Files.readAllBytes(Paths.get(requestFile)), StandardCharsets.UTF_8);
    String url = base + "/multiplex/transformSql";
    Caller caller = caller(client, url, lib);
    if (caller.call(request) != expect) {
      System.err.println(client + " does not reach " + url);
      System.exit(1);
    }

    com.sun.management.OperatingSystemMXBean os =
        (com.sun.management.OperatingSystemMXBean) ManagementFactory.getOperatingSystemMXBean();
    final int expected = expect;
    CyclicBarrier start = new CyclicBarrier(threads + 1);
    List<long[]> latencies = new ArrayList<>();
    long[] counts = new long[threads];
    AtomicInteger failures = new AtomicInteger();
    List<Thread> pool = new ArrayList<>();
    for (int t = 0; t < threads; t++) {
      final int id = t;
      long[][] mine = new long[1][];
      Thread thread = new Thread(() -> {
        long[] lat = new long[1 << 16];
        int n = 0;
        try {
          start.await();
          while (phase == 0) {
            caller.call(request);
          }
          while (phase == 1) {
            long t0 = System.nanoTime();
            int got;
            try {
              got = caller.call(request);
            } catch (Exception e) {
              got = -1;
            }
            long ns = System.nanoTime() - t0;
            if (got != expected) {
              failures.incrementAndGet();
            }
            if (n == lat.length) {
              lat = Arrays.copyOf(lat, n * 2);
            }
            lat[n++] = ns;
          }
        } catch (Exception e) {
          failures.incrementAndGet();
        }
        counts[id] = n;
        mine[0] = Arrays.copyOf(lat, n);
        synchronized (latencies) {
          latencies.add(mine[0]);
        }
      });
      pool.add(thread);
      thread.start();
    }
    start.await();
    Thread.sleep((long) (warmup * 1000));
    long cpu0 = os.getProcessCpuTime();
    long t0 = System.nanoTime();
    phase = 1;
    Thread.sleep((long) (seconds * 1000));
    phase = 2;
    long elapsed = System.nanoTime() - t0;
    long cpu = os.getProcessCpuTime() - cpu0;
    for (Thread t : pool) {
      t.join();
    }
    long calls = 0;
    for (long c : counts) {
      calls += c;
    }
    long[] all = new long[(int) calls];
    int k = 0;
    for (long[] l : latencies) {
      System.arraycopy(l, 0, all, k, l.length);
      k += l.length;
    }
    Arrays.sort(all);
    double p50 = all.length == 0 ? 0 : all[(int) Math.min(all.length - 1, Math.ceil(0.50 * all.length) - 1)] / 1e3;
    double p99 = all.length == 0 ? 0 : all[(int) Math.min(all.length - 1, Math.ceil(0.99 * all.length) - 1)] / 1e3;
    System.out.printf("run client=%s threads=%d calls_per_s=%.1f cpu_us=%.3f p50_us=%.2f p99_us=%.2f failures=%d%n",
        client, threads, calls / (elapsed / 1e9), calls == 0 ? 0 : cpu / 1e3 / calls, p50, p99,
        failures.get());
    System.out.flush();
    System.exit(0);
  }

  private static Caller caller(String client, String url, String lib) throws Exception {
    switch (client) {
      case "binding": {
        Fennic fennic = Fennic.load(Paths.get(lib));
        return r -> {
          String answer = fennic.transform(r);
          return answer.isEmpty() ? -1 : utf8Length(answer);
        };
      }
      case "httpclient": {
        HttpClient http = HttpClient.newBuilder().version(HttpClient.Version.HTTP_1_1).build();
        URI uri = URI.create(url);
        return r -> {
          HttpRequest req = HttpRequest.newBuilder(uri)
              .header("Content-Type", "application/json")
              .POST(HttpRequest.BodyPublishers.ofString(r, StandardCharsets.UTF_8))
              .build();
          HttpResponse<String> res =
              http.send(req, HttpResponse.BodyHandlers.ofString(StandardCharsets.UTF_8));
          return res.statusCode() == 200 ? utf8Length(res.body()) : -1;
        };
      }
      case "urlconnection": {
        URL u = new URL(url);
        return r -> {
          HttpURLConnection c = (HttpURLConnection) u.openConnection();
          c.setRequestMethod("POST");
          c.setDoOutput(true);
          c.setRequestProperty("Content-Type", "application/json");
          // Buffered whole (no streaming mode), so that headers and body
          // leave in one write, as most hosts use it.
          try (OutputStream out = c.getOutputStream()) {
            out.write(r.getBytes(StandardCharsets.UTF_8));
          }
          if (c.getResponseCode() != 200) {
            return -1;
          }
          try (InputStream in = c.getInputStream()) {
            return utf8Length(new String(in.readAllBytes(), StandardCharsets.UTF_8));
          }
        };
      }
      default:
        throw new IllegalArgumentException("unknown client " + client);
    }
  }

  // Each client turns the answer into a String, as a host would.
  private static int utf8Length(String s) {
    int n = 0;
    for (int i = 0; i < s.length(); i++) {
      char c = s.charAt(i);
      n += c < 0x80 ? 1 : c < 0x800 ? 2 : Character.isSurrogate(c) ? 2 : 3;
    }
    return n;
  }
}
