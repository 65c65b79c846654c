// SPDX-License-Identifier: Apache-2.0
package org.mirzel.fennic;

/**
 * Why a call of {@link Fennic#transformOrThrow} did not give the service's
 * answer: the kind and text of the library's {@code FennicLastFailure} for
 * that call, and what the library returned all the same.
 */
public final class FennicException extends Exception {
  private static final long serialVersionUID = 1L;

  /** The kinds of failure, as {@code FENNIC_FAILURE_*} of {@code fennic.h} numbers them. */
  public enum Kind {
    /** No answer: the URL, the connection, a proxy, TLS or redirects failed. */
    CONNECTION(1),
    /** No answer within {@code multi.server.timeout}. */
    TIME_LIMIT(2),
    /** The answer arrived but its body could not be read. */
    READ_BODY(3),
    /** The body was longer than {@code multi.server.max.answer.bytes}. */
    TOO_LARGE(4),
    /** The service answered with a status outside 2xx; {@link #answer()} is its body. */
    HTTP_STATUS(5),
    /** The service answered with a 2xx status and an empty body. */
    EMPTY(6),
    /**
     * A GBK conversion in the library stopped or replaced bytes; {@link #answer()} is what
     * it converted.
     */
    CONVERSION(7),
    /** The library ran out of memory or failed otherwise. */
    INTERNAL(8);

    private final int code;

    Kind(int code) {
      this.code = code;
    }

    /**
     * The library's number for this kind.
     *
     * @return the {@code FENNIC_FAILURE_*} value
     */
    public int code() {
      return code;
    }

    static Kind of(int code) {
      for (Kind k : values()) {
        if (k.code == code) {
          return k;
        }
      }
      return INTERNAL;
    }
  }

  /** The kind of failure. */
  private final Kind kind;
  /** What the library returned, decoded. */
  private final String answer;

  FennicException(Kind kind, String message, String answer) {
    super(message);
    this.kind = kind;
    this.answer = answer;
  }

  /**
   * The kind of failure.
   *
   * @return the kind
   */
  public Kind kind() {
    return kind;
  }

  /**
   * What the library returned for the call: the empty string when it obtained
   * no answer, the error page of an HTTP status, the part of a GBK answer
   * converted before the failure.
   *
   * @return the library's result, decoded
   */
  public String answer() {
    return answer;
  }
}
