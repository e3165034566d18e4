// Parsing, printing and resolving URLs in one file, on purpose: all three read the same
// per-component escaping classes, and the printed form must parse back to the same URL, which is
// easiest to keep true when both directions sit side by side.

#include "client/http/fault.h"
#include "client/http/url.h"

#include <algorithm>
#include <utility>

#include "base/integer.h"
#include "base/text.h"

namespace quillo::http {
namespace {

// Which part of a URL a text belongs to: each part leaves a different set of bytes unescaped.
enum class Component { Path, Host, Zone, UserPassword, Fragment };

// A part of a URL that does not parse: the reason, which `parse` words into its error text.
Error invalid(std::string reason) { return error(Fault::InvalidUrl, std::move(reason)); }

using text::hexValue;
using text::isDigit;
using text::isHexDigit;
using text::isLetter;

bool isSubDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Whether byte `c` is written as %XX in `part`.
bool shouldEscape(char c, Component part) {
  if (isLetter(c) || isDigit(c)) return false;
  if (part == Component::Host || part == Component::Zone) {
    // A host is a reg-name, or an IP literal in brackets, with an optional ":port".
    if (isSubDelim(c) || c == ':' || c == '[' || c == ']') return false;
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (part) {
        case Component::Path: return c == '?';  // the path is handled whole, so only "?" is special
        case Component::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Component::Fragment: return false;
        default: return true;
      }
    default:
      break;
  }
  if (part == Component::Fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

void appendPercentEscaped(std::string& out, char c) {
  const auto b = static_cast<unsigned char>(c);
  out += '%';
  out += text::kUpperHexDigits[b >> 4];
  out += text::kUpperHexDigits[b & 0xF];
}

std::string escape(std::string_view s, Component part) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (shouldEscape(c, part)) {
      appendPercentEscaped(out, c);
    } else {
      out += c;
    }
  }
  return out;
}

// Whether byte `c` cannot stand as it is in a request line's target: a control, a blank, DEL or
// any byte above "~" would change what the line means to the next server, and "#" would begin
// a fragment, which a request target never holds.
bool unfitForTarget(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b <= 0x20 || b >= 0x7F || c == '#';
}

// `target` with those bytes as %XX and every other byte as it is: a target that has none (a
// valid query among them) stays byte for byte.
std::string escapeUnfitForTarget(std::string target) {
  if (std::none_of(target.begin(), target.end(), unfitForTarget)) return target;
  std::string out;
  out.reserve(target.size() + 16);
  for (char c : target) {
    if (unfitForTarget(c)) {
      appendPercentEscaped(out, c);
    } else {
      out += c;
    }
  }
  return out;
}

Error escapeError(std::string_view s) { return invalid("invalid URL escape " + text::quote(s)); }

// Decodes %XX escapes of `s` into `out`. A broken escape is an error; in a host only
// non-ASCII bytes (and "%25" in a zone) may be escaped, and raw ASCII must be allowed there.
Status unescape(std::string_view s, Component part, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) return escapeError(s.substr(i, 3));
      const auto value = static_cast<unsigned char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2]));
      const std::string_view written = s.substr(i, 3);
      if (part == Component::Host && value < 0x80 && written != "%25") return escapeError(written);
      if (part == Component::Zone && written != "%25" && value != ' ' && value < 0x80 &&
          shouldEscape(static_cast<char>(value), Component::Host)) {
        return escapeError(written);
      }
      out += static_cast<char>(value);
      i += 3;
      continue;
    }
    if ((part == Component::Host || part == Component::Zone) && static_cast<unsigned char>(c) < 0x80 &&
        (shouldEscape(c, part) || c == '[' || c == ']')) {
      return invalid("invalid character " + text::quote(std::string_view(&s[i], 1)) + " in host name");
    }
    out += c;
    ++i;
  }
  return {};
}

// Whether `s` may stand as the written form of a path or fragment: only bytes that need no
// escaping there, sub-delimiters, ":", "@", brackets and escapes.
bool validEncoded(std::string_view s, Component part) {
  for (char c : s) {
    if (isSubDelim(c) || c == ':' || c == '@' || c == '[' || c == ']' || c == '%') continue;
    if (shouldEscape(c, part)) return false;
  }
  return true;
}

bool hasControlByte(std::string_view s) {
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

// ":digits", or nothing.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Counts the 16-bit groups of `s` ("1:2:3"), a dotted IPv4 tail counting as two.
bool ipv6Groups(std::string_view s, bool allowIPv4Tail, int& count) {
  count = 0;
  if (s.empty()) return true;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = s.find(':', start);
    const std::string_view group = s.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (colon == std::string_view::npos && allowIPv4Tail && group.find('.') != std::string_view::npos) {
      if (!isIPv4(group)) return false;
      count += 2;
      return true;
    }
    if (group.empty() || group.size() > 4) return false;
    for (char c : group) {
      if (!isHexDigit(c)) return false;
    }
    ++count;
    if (colon == std::string_view::npos) return true;
    start = colon + 1;
  }
}

bool validIPv6(std::string_view s) {
  const std::size_t gap = s.find("::");
  int left = 0, right = 0;
  if (gap == std::string_view::npos) return ipv6Groups(s, true, left) && left == 8;
  if (!ipv6Groups(s.substr(0, gap), false, left)) return false;
  if (!ipv6Groups(s.substr(gap + 2), true, right)) return false;
  return left + right <= 7;
}

// The host part of an authority: reg-name or IPv4 with an optional port, or "[IPv6]" with an
// optional "%25zone" and port. Returns the decoded host, port included.
Status parseHost(std::string_view host, std::string& out) {
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return invalid("missing ']' in host");
    const std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return invalid("invalid port " + text::quote(colonPort) + " after host");
    const std::string_view inside = host.substr(1, close - 1);
    const std::size_t zoneAt = inside.find("%25");
    const std::string_view address = inside.substr(0, zoneAt);
    if (!validIPv6(address)) return invalid("invalid IPv6 address " + text::quote(host.substr(0, close + 1)) + " in host");
    std::string zone;
    if (zoneAt != std::string_view::npos) {
      if (zoneAt + 3 == inside.size()) return invalid("empty IPv6 zone in host " + text::quote(host.substr(0, close + 1)));
      if (Status checked = unescape(inside.substr(zoneAt), Component::Zone, zone); !checked) return checked;
    }
    out.assign(host.substr(0, 1 + address.size()));
    out += zone;
    out += ']';
    out += colonPort;
    return {};
  }
  std::string_view name = host;
  if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) return invalid("invalid port " + text::quote(colonPort) + " after host");
    name = host.substr(0, colon);
    if (name.find(':') != std::string_view::npos) return invalid("invalid character \":\" in host name");
  }
  if (Status checked = unescape(name, Component::Host, out); !checked) return checked;
  out.append(host.substr(name.size()));
  return {};
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isLetter(c) || isDigit(c) || isSubDelim(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// "userinfo@host:port", userinfo ending at the last "@".
Status parseAuthority(std::string_view authority, Url& url) {
  const std::size_t at = authority.rfind('@');
  const std::string_view hostPart = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (Status checked = parseHost(hostPart, url.host); !checked) return checked;
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = authority.substr(0, at);
  // The reasons here never quote the userinfo: it may hold a password.
  if (!validUserinfo(userinfo)) return invalid("invalid userinfo");
  const std::size_t colon = userinfo.find(':');
  if (!unescape(userinfo.substr(0, colon), Component::UserPassword, url.user)) {
    return invalid("invalid URL escape in userinfo");
  }
  url.hasUser = true;
  if (colon != std::string_view::npos) {
    if (!unescape(userinfo.substr(colon + 1), Component::UserPassword, url.password)) {
      return invalid("invalid URL escape in userinfo");
    }
    url.hasPassword = true;
  }
  return {};
}

// Sets `decoded` from the written form and keeps that form in `raw` when it is not the
// default escaping of the decoded text.
Status setEscaped(std::string_view written, Component part, std::string& decoded, std::string& raw) {
  if (Status checked = unescape(written, part, decoded); !checked) return checked;
  if (escape(decoded, part) == written) {
    raw.clear();
  } else {
    raw.assign(written);
  }
  return {};
}

Status setPath(Url& url, std::string_view written) {
  return setEscaped(written, Component::Path, url.path, url.rawPath);
}

Status setFragment(Url& url, std::string_view written) {
  return setEscaped(written, Component::Fragment, url.fragment, url.rawFragment);
}

// Takes the scheme off the front of `rest`, lowered: a letter, then letters, digits, "+", "-"
// or ".", up to ":". A text that does not start that way has none and is left whole.
Status takeScheme(std::string_view& rest, Url& url) {
  const std::string_view text = rest;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (isLetter(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return invalid("missing protocol scheme");
      url.scheme.assign(text.substr(0, i));
      url.scheme = text::asciiLowered(url.scheme);
      rest = text.substr(i + 1);
    }
    break;
  }
  return {};
}

// Takes the query off the end of `rest`: what follows the first "?"; a "?" with nothing after
// it still counts (forceQuery).
void takeQuery(std::string_view& rest, Url& url) {
  const std::size_t question = rest.find('?');
  if (question != std::string_view::npos && question + 1 == rest.size()) {
    url.forceQuery = true;
    rest.remove_suffix(1);
  } else if (question != std::string_view::npos) {
    url.rawQuery.assign(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
}

// Everything before "#".
Status parseWithoutFragment(std::string_view text, Url& url) {
  if (hasControlByte(text)) return invalid("invalid control character in URL");
  if (text == "*") {
    url.path = "*";
    return {};
  }

  std::string_view rest = text;
  if (Status checked = takeScheme(rest, url); !checked) return checked;
  takeQuery(rest, url);

  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) {
      url.opaque.assign(rest);  // "scheme:opaque", a rootless path
      return {};
    }
    // In a relative reference a colon in the first segment would read as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return invalid("first path segment in URL cannot contain colon");
    }
  }

  if (rest.substr(0, 2) == "//" && (!url.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Status checked = parseAuthority(authority, url); !checked) return checked;
  } else if (!url.scheme.empty() && !rest.empty() && rest[0] == '/') {
    url.omitHost = true;
  }
  return setPath(url, rest);
}

std::string escapedPath(const Url& url) {
  if (!url.rawPath.empty() && validEncoded(url.rawPath, Component::Path)) {
    std::string decoded;
    if (unescape(url.rawPath, Component::Path, decoded) && decoded == url.path) return url.rawPath;
  }
  if (url.path == "*") return "*";
  return escape(url.path, Component::Path);
}

// The host as written: an IPv6 zone ("[addr%zone]") gets its own escaping, in which brackets
// are escaped too, since the parser refuses a raw bracket there.
std::string escapedHost(const std::string& host) {
  const std::size_t percent = host.find('%');
  const std::size_t close = host.rfind(']');
  if (host.empty() || host[0] != '[' || percent == std::string::npos || close == std::string::npos || close < percent) {
    return escape(host, Component::Host);
  }
  std::string out = escape(std::string_view(host).substr(0, percent), Component::Host);
  out += "%25";
  for (char c : std::string_view(host).substr(percent + 1, close - percent - 1)) {
    if (c == '[' || c == ']') {
      out += c == '[' ? "%5B" : "%5D";
    } else {
      out += escape(std::string_view(&c, 1), Component::Zone);
    }
  }
  out += escape(std::string_view(host).substr(close), Component::Host);
  return out;
}

std::string escapedFragment(const Url& url) {
  if (!url.rawFragment.empty() && validEncoded(url.rawFragment, Component::Fragment)) {
    std::string decoded;
    if (unescape(url.rawFragment, Component::Fragment, decoded) && decoded == url.fragment) return url.rawFragment;
  }
  return escape(url.fragment, Component::Fragment);
}

std::string format(const Url& url, bool redact) {
  std::string out;
  if (!url.scheme.empty()) {
    out += url.scheme;
    out += ':';
  }
  if (!url.opaque.empty()) {
    out += url.opaque;
  } else {
    bool authority = false;  // "//" was written
    if (!url.scheme.empty() || !url.host.empty() || url.hasUser) {
      if (!(url.omitHost && url.host.empty() && !url.hasUser)) {
        authority = !url.host.empty() || !url.path.empty() || url.hasUser;
        if (authority) out += "//";
        if (url.hasUser) {
          out += escape(url.user, Component::UserPassword);
          if (url.hasPassword) {
            out += ':';
            out += redact ? std::string("***") : escape(url.password, Component::UserPassword);
          }
          out += '@';
        }
        out += escapedHost(url.host);
      }
    }
    std::string path = escapedPath(url);
    // Without an authority, a path that begins with "//" would read back as one (a reference
    // without a scheme keeps "///" as a path): its second slash is written escaped.
    if (!authority && path.rfind("//", 0) == 0 && (!url.scheme.empty() || path.rfind("///", 0) != 0)) {
      path.replace(1, 1, "%2F");
    }
    if (!path.empty() && path[0] != '/' && !url.host.empty()) out += '/';
    // A relative reference whose first segment holds a colon is written as "./a:b".
    if (out.empty() && path.substr(0, path.find('/')).find(':') != std::string::npos) out += "./";
    out += path;
  }
  if (url.forceQuery || !url.rawQuery.empty()) {
    out += '?';
    out += url.rawQuery;
  }
  if (!url.fragment.empty()) {
    out += '#';
    out += escapedFragment(url);
  }
  return out;
}

// Removes "." and ".." segments from an escaped path.
std::string removeDotSegments(std::string_view input) {
  std::string output;
  auto dropLastSegment = [&output] {
    const std::size_t slash = output.rfind('/');
    output.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!input.empty()) {
    if (input.substr(0, 3) == "../") {
      input.remove_prefix(3);
    } else if (input.substr(0, 2) == "./") {
      input.remove_prefix(2);
    } else if (input.substr(0, 3) == "/./") {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.substr(0, 4) == "/../") {
      input.remove_prefix(3);
      dropLastSegment();
    } else if (input == "/..") {
      input = "/";
      dropLastSegment();
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      const std::size_t end = input.find('/', 1);
      output.append(input.substr(0, end));
      input = end == std::string_view::npos ? std::string_view{} : input.substr(end);
    }
  }
  return output;
}

bool hasAuthority(const Url& url) { return !url.host.empty() || url.hasUser; }

void copyAuthority(Url& to, const Url& from) {
  to.user = from.user;
  to.password = from.password;
  to.hasUser = from.hasUser;
  to.hasPassword = from.hasPassword;
  to.host = from.host;
}

}  // namespace

bool isIPv4(std::string_view host) {
  int parts = 0;
  while (true) {
    const std::size_t dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    if (part.size() > 3 || !text::parseInteger(part, text::IntegerSyntax{}, 0, 255).ok()) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4;
}

std::string Url::toString() const { return format(*this, false); }

std::string Url::redacted() const { return format(*this, hasPassword); }

std::string Url::hostname() const {
  std::string_view h = host;
  if (const std::size_t colon = h.rfind(':'); colon != std::string_view::npos && validOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string Url::port() const {
  const std::size_t colon = host.rfind(':');
  if (colon == std::string::npos || !validOptionalPort(std::string_view(host).substr(colon))) return {};
  return host.substr(colon + 1);
}

std::string Url::requestTarget() const {
  std::string target = opaque;
  if (target.empty()) {
    target = escapedPath(*this);
    if (target.empty()) target = "/";
  } else if (target.substr(0, 2) == "//") {
    target = scheme + ":" + target;
  }
  if (forceQuery || !rawQuery.empty()) {
    target += '?';
    target += rawQuery;
  }
  // The query (and an opaque part) are kept as written, and a Location may have written bytes
  // there that a request line cannot carry.
  return escapeUnfitForTarget(std::move(target));
}

Result<Url> parse(std::string_view text) {
  Url url;
  const std::size_t hash = text.find('#');
  const std::string_view beforeFragment = text.substr(0, hash);
  if (Status parsed = parseWithoutFragment(beforeFragment, url); !parsed) {
    return wrapError("parse " + text::quote(redactText(beforeFragment)), parsed.takeError());
  }
  if (hash == std::string_view::npos) return url;
  const std::string_view fragment = text.substr(hash + 1);
  Status parsed = hasControlByte(fragment) ? invalid("invalid control character in URL") : setFragment(url, fragment);
  if (!parsed) return wrapError("parse " + text::quote(redactText(text)), parsed.takeError());
  return url;
}

std::string redactText(std::string_view text) {
  const std::size_t marker = text.find("://");
  if (marker == std::string_view::npos) return std::string(text);
  const std::size_t start = marker + 3;
  const std::size_t end = text.find_first_of("/?#", start);
  const std::string_view authority = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const std::size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return std::string(text);
  std::string out(text.substr(0, start + colon + 1));
  out += "***";
  out.append(text.substr(start + at));
  return out;
}

Url resolveReference(const Url& base, const Url& reference) {
  Url target;
  std::string path;  // escaped
  if (!reference.scheme.empty() || hasAuthority(reference)) {
    target = reference;
    if (target.scheme.empty()) target.scheme = base.scheme;
    path = removeDotSegments(escapedPath(reference));
  } else {
    target.scheme = base.scheme;
    copyAuthority(target, base);
    target.omitHost = base.omitHost;
    const std::string refPath = escapedPath(reference);
    if (refPath.empty()) {
      if (!base.opaque.empty()) target.opaque = base.opaque;
      path = escapedPath(base);
      if (reference.forceQuery || !reference.rawQuery.empty()) {
        target.forceQuery = reference.forceQuery;
        target.rawQuery = reference.rawQuery;
      } else {
        target.forceQuery = base.forceQuery;
        target.rawQuery = base.rawQuery;
      }
    } else {
      if (refPath[0] == '/') {
        path = removeDotSegments(refPath);
      } else {
        const std::string basePath = escapedPath(base);
        std::string merged;
        if (hasAuthority(base) && basePath.empty()) {
          merged = "/" + refPath;
        } else {
          const std::size_t slash = basePath.rfind('/');
          merged = (slash == std::string::npos ? std::string() : basePath.substr(0, slash + 1)) + refPath;
        }
        path = removeDotSegments(merged);
      }
      target.forceQuery = reference.forceQuery;
      target.rawQuery = reference.rawQuery;
    }
  }
  target.fragment = reference.fragment;
  target.rawFragment = reference.rawFragment;
  // The path comes from escaped forms, so decoding it cannot fail.
  (void)setPath(target, path);
  return target;
}

}  // namespace quillo::http
