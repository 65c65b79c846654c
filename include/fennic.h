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
 * Log records go to standard error (or to FennicSetLogCallback's callback);
 * two conversion failure lines
 * ("Error converting GBK to UTF-8: ...", "Error converting UTF-8 to GBK: ...")
 * go to standard output.
 *
 * HTTP (the one statement of these settings; the manual page, the README and
 * the client's code refer here): POST to
 * <multi.server.url>/multiplex/transformSql, content type application/json.
 * Connection set-up limit 30 s, which includes the TLS handshake (libcurl has
 * no separate handshake limit); no overall limit unless multi.server.timeout
 * sets one in whole seconds, so by default a call waits as long as the service
 * takes; an answer body longer than multi.server.max.answer.bytes (default
 * 64 MiB, announced or chunked) ends the call with the empty answer; TCP
 * keep-alive probes every 30 s; one process-wide pool keeps at most 100 idle
 * connections (multi.server.idle.connections sets how many) and does not
 * reuse one idle for more than 90 s; at most 10 redirects, http and https
 * only; TLS verified against the system's trusted roots, HTTP/2 over TLS when
 * the server offers it; no signals; proxies from http_proxy/HTTP_PROXY, https_proxy/HTTPS_PROXY and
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

#include <stddef.h>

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

/*
 * The functions below follow TransformMultiSQL's rules: safe to call from
 * any number of threads at once, no error crosses the call (every failure
 * ends in a documented result), and those that depend on multiplex.conf wait,
 * like the first calls of TransformMultiSQL, until the initialisation has
 * finished. Strings they return belong to the library: never free them; they
 * stay valid and unchanged for the life of the process (the settings are
 * applied once, at load).
 */

/*
 * The charset of the host side in force: "GBK" when multi.charset is 1, else
 * "UTF-8". TransformMultiSQL takes requests and returns answers in it. Waits
 * for the initialisation.
 */
FENNIC_EXPORT const char* FennicCharset(void);

/*
 * The path of the multiplex.conf that the initialisation looked for
 * ($mirzel_conf_dir/multiplex.conf, else config/multiplex.conf below the
 * working directory, cleaned; relative when the working directory could not
 * be read), whether or not it existed or could be used: the log says which.
 * Its bytes are those of the environment and the file system. Waits for the
 * initialisation.
 */
FENNIC_EXPORT const char* FennicConfPath(void);

/* Kinds of failure of a TransformMultiSQL call (FennicLastFailure). */
#define FENNIC_FAILURE_NONE 0        /* an answer with a 2xx status */
#define FENNIC_FAILURE_CONNECTION 1  /* no answer: URL, connection, proxy, TLS, redirects */
#define FENNIC_FAILURE_TIME_LIMIT 2  /* no answer within multi.server.timeout */
#define FENNIC_FAILURE_READ_BODY 3   /* the answer's body could not be read */
#define FENNIC_FAILURE_TOO_LARGE 4   /* the body exceeded multi.server.max.answer.bytes */
#define FENNIC_FAILURE_HTTP_STATUS 5 /* a status outside 2xx: its body was returned */
#define FENNIC_FAILURE_EMPTY 6       /* a 2xx status with an empty body */
#define FENNIC_FAILURE_CONVERSION 7  /* a GBK conversion stopped or replaced bytes */
#define FENNIC_FAILURE_INTERNAL 8    /* out of memory, or another fault of the library */

/*
 * Why the calling thread's last TransformMultiSQL call returned what it did:
 * returns its FENNIC_FAILURE_* kind (FENNIC_FAILURE_NONE also when the thread
 * never called) and, when message is not NULL and size is not 0, writes the
 * failure's text (as logged, whether or not the log level lets it through;
 * "" for FENNIC_FAILURE_NONE) into message, cut to size - 1 bytes and
 * NUL-terminated. The caller owns message. When one call fails twice (a
 * conversion, then the exchange) the later failure is kept. Never waits.
 */
FENNIC_EXPORT int FennicLastFailure(char* message, size_t size);

/* Levels of log records (FennicLogCallback). */
#define FENNIC_LOG_DEBUG (-1)
#define FENNIC_LOG_INFO 0
#define FENNIC_LOG_WARN 1
#define FENNIC_LOG_ERROR 2

/*
 * Receives one log record: its FENNIC_LOG_* level and its text in UTF-8, one
 * line without a line feed, valid only during the call. It runs on the thread
 * that logs (a thread inside TransformMultiSQL, or the one that sets it) and
 * must return; it must not call TransformMultiSQL.
 */
typedef void (*FennicLogCallback)(int level, const char* text, void* context);

/*
 * Sends every log record that passes multi.log.level to callback, with
 * context, instead of standard error; NULL sends them to standard error
 * again. Waits for the initialisation; the first callback set then receives
 * the records of the initialisation (version lines, configuration messages;
 * they went to standard error as well, before any callback could be set)
 * before this returns. The two conversion lines on standard output stay
 * there. A callback that was replaced may still be running on another
 * thread for a moment after this returns.
 */
FENNIC_EXPORT void FennicSetLogCallback(FennicLogCallback callback, void* context);

#ifdef __cplusplus
}
#endif

#endif /* FENNIC_H_ */
