/*
 * Builds errors from errno values: the number picks the kind and the C library supplies the words.
 * The overload with a prefix wraps the result of the plain one, so both classify a number the same
 * way.
 */
#include "base/system_error.h"

#include <cerrno>

#include "base/text.h"

namespace quillo {

ErrorKind kindOfErrno(int errorNumber) {
  switch (errorNumber) {
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case ENOTCONN:
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case EHOSTDOWN:
    case EHOSTUNREACH:
      return ErrorKind::Connection;
    case EMFILE:
    case ENFILE:
      return ErrorKind::OutOfFiles;
    default:
      return ErrorKind::System;
  }
}

Error systemError(int errorNumber) { return Error(kindOfErrno(errorNumber), text::systemErrorText(errorNumber)); }

Error systemError(std::string_view what, int errorNumber) { return wrapError(what, systemError(errorNumber)); }

}  // namespace quillo
