// SPDX-License-Identifier: Apache-2.0
/*
 * fennic: forwards SQL-transform requests to the multiplex server's transform
 * service.
 *
 * Loading the library starts its initialisation on a thread of its own: it
 * reads the directory named by the environment variable mirzel_conf_dir (or
 * ./config when unset) for multiplex.conf, with the keys multi.server.url,
 * multi.charset (1: the host speaks GBK), multi.log.level and
 * multi.log.enable. The first calls wait until that has finished.
 *
 * Log records go to standard error; two conversion failure lines
 * ("Error converting GBK to UTF-8: ...", "Error converting UTF-8 to GBK: ...")
 * go to standard output.
 *
 * HTTP (the one statement of these settings; the manual page, the README and
 * the client's code refer here): POST to
 * <multi.server.url>/multiplex/transformSql, content type application/json.
 * Connection set-up limit 30 s, which includes the TLS handshake (libcurl has
 * no separate handshake limit); no overall limit unless multi.server.timeout
 * sets one in seconds, so by default a call waits as long as the service
 * takes; an answer body longer than multi.server.max.answer.bytes (default
 * 64 MiB, announced or chunked) ends the call with the empty answer; TCP
 * keep-alive probes every 30 s; one process-wide pool keeps at most 2 idle
 * connections and does not reuse one idle for more than 90 s; at most 10
 * redirects, http and https only; TLS verified against the
 * system's trusted roots, HTTP/2 over TLS when the server offers it; no
 * signals; proxies from http_proxy/HTTP_PROXY, https_proxy/HTTPS_PROXY and
 * no_proxy/NO_PROXY (the lower-case name wins when both are set). The user
 * information of multi.server.url is sent but never logged.
 *
 * The unloading of the library is refused (linked with -z nodelete), so a JVM
 * that closes it stays safe.
 */
#ifndef FENNIC_H_
#define FENNIC_H_

#if defined(__GNUC__)
#define FENNIC_EXPORT __attribute__((visibility("default")))
#else
#define FENNIC_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Sends one request and returns the service's answer.
 *
 * request: a NUL-terminated request text, in GBK when multi.charset is 1,
 * else in UTF-8; NULL counts as the empty text. Only read during the call.
 *
 * Returns a NUL-terminated buffer allocated with malloc(): the CALLER OWNS IT
 * and releases it with free() (from Java through JNA: declare the result as
 * Pointer, read it with getString(0) and release it with Native.free).
 * It holds the answer's body whatever the HTTP status, converted to GBK when
 * multi.charset is 1 (cut before the first character GBK cannot hold); the
 * empty string when no answer was obtained (the reason is logged). The result
 * is NULL only when malloc() itself fails.
 *
 * Safe to call from any number of threads at once.
 */
FENNIC_EXPORT char* TransformMultiSQL(char* request);

#ifdef __cplusplus
}
#endif

#endif /* FENNIC_H_ */
