// Trust roots from a bundle file in one file, on purpose: the subject key that the DER walk builds
// while the bundle is read and the key that a look-up computes from OpenSSL's name must be made
// by the same code, or a root would silently go missing from chains.

#include "client/http/trust_store.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "client/http/fault.h"
#include "client/http/tls_verify.h"

namespace quillo::http {
namespace {

// ---------------------------------------------------------------------------------------------
// PEM: a bundle file as a list of blocks.

struct PemBlock {
  std::string name;    // "CERTIFICATE" for "-----BEGIN CERTIFICATE-----"
  std::string header;  // the lines before the data ("Proc-Type: ..."), if any
  std::string data;    // the decoded bytes
};

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// 0-63 for the base64 alphabet, 64 for '=', 255 for anything else.
constexpr std::array<std::uint8_t, 256> base64Values() {
  std::array<std::uint8_t, 256> values{};
  for (auto& v : values) v = 255;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  values['='] = 64;
  return values;
}
constexpr std::array<std::uint8_t, 256> kBase64 = base64Values();

// Plain base64 without line breaks: whole groups of four, '=' only as the last one or two.
bool decodeBase64(std::string_view text, std::string& out) {
  if (text.empty() || text.size() % 4 != 0) return false;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t groups = text.size() / 4;
  out.resize(groups * 3);
  char* o = out.data();
  for (std::size_t g = 0; g < groups; ++g, in += 4, o += 3) {
    std::uint32_t a = kBase64[in[0]], b = kBase64[in[1]], c = kBase64[in[2]], d = kBase64[in[3]];
    if ((a | b | c | d) > 63) {
      // Padding may end the last group: "xx==" or "xxx=".
      if (g + 1 != groups || a > 63 || b > 63 || (c == 64 && d != 64) || c > 64 || d > 64) return false;
      const std::size_t kept = c == 64 ? 1 : 2;
      c &= 63;
      d &= 63;
      const std::uint32_t bits = (a << 18) | (b << 12) | (c << 6) | d;
      o[0] = static_cast<char>(bits >> 16);
      o[1] = static_cast<char>(bits >> 8);
      out.resize(out.size() - 3 + kept);
      return true;
    }
    const std::uint32_t bits = (a << 18) | (b << 12) | (c << 6) | d;
    o[0] = static_cast<char>(bits >> 16);
    o[1] = static_cast<char>(bits >> 8);
    o[2] = static_cast<char>(bits);
  }
  return true;
}

// The blocks of a PEM text laid out the usual way: any lines outside the blocks, and within a
// block only base64 lines, the last ending in the padding. For such a text OpenSSL's PEM
// reader finds exactly these blocks; false for anything else (headers, blank or long lines
// inside a block, stray characters, a missing end line...), which is then left to that reader.
bool readPlainPem(std::string_view text, std::vector<PemBlock>& blocks) {
  bool inBlock = false;
  std::string name;
  std::string base64;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t newline = text.find('\n', at);
    if (newline == std::string_view::npos) newline = text.size();
    std::string_view line = text.substr(at, newline - at);
    at = newline + 1;
    // OpenSSL reads a long line in pieces, skips a byte-order mark and stops at a NUL.
    if (line.size() > 200 || (!line.empty() && static_cast<unsigned char>(line[0]) == 0xEF) ||
        line.find('\0') != std::string_view::npos) {
      return false;
    }
    // What OpenSSL strips from every line's end: controls, blanks and bytes above 0x7F.
    while (!line.empty() && static_cast<signed char>(line.back()) <= ' ') line.remove_suffix(1);
    if (!inBlock) {
      if (line.substr(0, kBegin.size()) != kBegin) continue;
      if (line.size() <= kBegin.size() + kDashes.size() || line.substr(line.size() - kDashes.size()) != kDashes) {
        return false;
      }
      name.assign(line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size()));
      base64.clear();
      inBlock = true;
      continue;
    }
    if (line.substr(0, kEnd.size()) == kEnd) {
      if (line.size() != kEnd.size() + name.size() + kDashes.size() || line.substr(kEnd.size(), name.size()) != name ||
          line.substr(kEnd.size() + name.size()) != kDashes) {
        return false;
      }
      PemBlock block;
      block.name = name;
      if (!decodeBase64(base64, block.data)) return false;
      blocks.push_back(std::move(block));
      inBlock = false;
      continue;
    }
    if (line.empty()) return false;
    base64.append(line);  // its characters are checked as it is decoded
  }
  return !inBlock;
}

// The text for OpenSSL's readers as its loader reads a bundle file: through stdio, whose line
// reads end a line at a NUL byte. (A memory BIO keeps the rest of such a line, and can find a
// block, or a fault, where the loader finds none.) Null when stdio or OpenSSL refuses.
BIO* openAsFile(const std::string& text) {
  FILE* file = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  if (file == nullptr) return nullptr;
  BIO* bio = BIO_new_fp(file, BIO_CLOSE);
  if (bio == nullptr) std::fclose(file);
  return bio;
}

// The blocks as OpenSSL's PEM reader finds them; false where it finds a fault, which makes
// OpenSSL refuse the whole file when it loads it into a store.
bool readPemWithOpenSsl(const std::string& text, std::vector<PemBlock>& blocks) {
  BIO* bio = openAsFile(text);
  if (bio == nullptr) return false;
  bool ok = true;
  ERR_set_mark();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &length) != 1) {
      const unsigned long error = ERR_peek_last_error();
      ok = ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
      break;
    }
    PemBlock block;
    block.name = name;
    block.header = header;
    block.data.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    blocks.push_back(std::move(block));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_pop_to_mark();
  BIO_free(bio);
  return ok;
}

// ---------------------------------------------------------------------------------------------
// Just enough DER to find a certificate's subject name and to sort names without parsing them.

struct Element {
  unsigned char tag = 0;
  std::size_t begin = 0;   // the tag byte
  std::size_t start = 0;   // the contents
  std::size_t length = 0;  // of the contents
  std::size_t end() const { return start + length; }
};

// The element at `at`, which must lie wholly before `limit`. Only the forms certificates use:
// a one-byte tag and a definite length of at most four bytes.
bool readElement(const unsigned char* der, std::size_t at, std::size_t limit, Element& out) {
  if (at >= limit || limit - at < 2) return false;
  out.tag = der[at];
  if ((out.tag & 0x1F) == 0x1F) return false;
  out.begin = at;
  std::size_t pos = at + 1;
  std::size_t length = der[pos++];
  if ((length & 0x80) != 0) {
    const std::size_t count = length & 0x7F;
    if (count == 0 || count > 4 || limit - pos < count) return false;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | der[pos++];
  }
  if (length > limit - pos) return false;
  out.start = pos;
  out.length = length;
  return true;
}

constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kSet = 0x31;
constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kBitString = 0x03;
constexpr unsigned char kObject = 0x06;
constexpr unsigned char kVersionTag = 0xA0;  // [0] EXPLICIT

// Where the subject name lies in a DER certificate (the whole element, header included), or
// false when the certificate's frame is not the usual one: SEQUENCE { SEQUENCE { [0] version
// (optional), serial number, signature algorithm, issuer, validity, subject, ... },
// SEQUENCE signature algorithm, BIT STRING signature }. Bytes after the certificate (the
// trust settings of a trusted certificate) are not examined.
bool findSubject(const std::string& block, std::size_t& offset, std::size_t& size) {
  const auto* der = reinterpret_cast<const unsigned char*>(block.data());
  Element certificate, tbs, algorithm, signature, field;
  if (!readElement(der, 0, block.size(), certificate) || certificate.tag != kSequence) return false;
  if (!readElement(der, certificate.start, certificate.end(), tbs) || tbs.tag != kSequence) return false;
  if (!readElement(der, tbs.end(), certificate.end(), algorithm) || algorithm.tag != kSequence) return false;
  if (!readElement(der, algorithm.end(), certificate.end(), signature) || signature.tag != kBitString ||
      signature.end() != certificate.end()) {
    return false;
  }
  std::size_t at = tbs.start;
  if (!readElement(der, at, tbs.end(), field)) return false;
  if (field.tag == kVersionTag) at = field.end();
  for (const unsigned char tag : {kInteger, kSequence, kSequence, kSequence, kSequence}) {
    if (!readElement(der, at, tbs.end(), field) || field.tag != tag) return false;
    at = field.end();
  }
  offset = field.begin;
  size = field.end() - field.begin;
  return true;
}

// OpenSSL compares names by a canonical form: in the string types below the value is taken as
// text, blanks at either end dropped, runs of blanks made one, ASCII letters lower-cased, and
// the attributes of one name component compare as a set. nameKey() folds a little further
// (every blank dropped, every non-ASCII character made one marker), so two names that OpenSSL
// finds equal always get the same key; the key only picks the certificates worth parsing,
// and OpenSSL's own comparison decides.
enum : unsigned char {
  kUtf8String = 0x0C,
  kNumericString = 0x12,
  kPrintableString = 0x13,
  kT61String = 0x14,
  kVideotexString = 0x15,
  kIa5String = 0x16,
  kGraphicString = 0x19,
  kVisibleString = 0x1A,
  kGeneralString = 0x1B,
  kUniversalString = 0x1C,
  kBmpString = 0x1E,
};

void foldCharacter(std::uint32_t c, std::string& out) {
  if (c >= 0x80) {
    out += '\x80';
  } else if (c == ' ' || (c >= '\t' && c <= '\r')) {
    // blanks do not count
  } else if (c >= 'A' && c <= 'Z') {
    out += static_cast<char>(c - 'A' + 'a');
  } else {
    out += static_cast<char>(c);
  }
}

// The folded text of one attribute value; false for a value OpenSSL would not read as text in
// the same way, which leaves the name to the slow comparison.
bool foldValue(unsigned char tag, const unsigned char* value, std::size_t size, std::string& out) {
  switch (tag) {
    case kUtf8String:
      out += 'c';
      for (std::size_t i = 0; i < size; ++i) {
        if (value[i] < 0x80 || value[i] >= 0xC0) foldCharacter(value[i], out);  // one per character
      }
      return true;
    case kPrintableString:
    case kT61String:
    case kIa5String:
    case kVisibleString:
      out += 'c';
      for (std::size_t i = 0; i < size; ++i) foldCharacter(value[i], out);
      return true;
    case kBmpString:
    case kUniversalString: {
      const std::size_t width = tag == kBmpString ? 2 : 4;
      if (size % width != 0) return false;
      out += 'c';
      for (std::size_t i = 0; i < size; i += width) {
        std::uint32_t c = 0;
        for (std::size_t j = 0; j < width; ++j) c = (c << 8) | value[i + j];
        foldCharacter(c, out);
      }
      return true;
    }
    case kNumericString:
    case kVideotexString:
    case kGraphicString:
    case kGeneralString:
      // Compared as they are, type included.
      out += 'r';
      out += static_cast<char>(tag);
      out.append(reinterpret_cast<const char*>(value), size);
      return true;
    default:
      return false;
  }
}

// Appends `part` with its size in front, so that the parts of a key cannot run together.
void appendSized(std::string& out, std::string_view part) {
  const auto size = static_cast<std::uint32_t>(part.size());
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(size >> shift);
  out.append(part);
}

// One attribute (type and value) of a name component, folded onto `out`.
bool foldAttribute(const unsigned char* der, const Element& attribute, std::string& out) {
  Element type, value;
  if (attribute.tag != kSequence || !readElement(der, attribute.start, attribute.end(), type) ||
      type.tag != kObject || !readElement(der, type.end(), attribute.end(), value) ||
      value.end() != attribute.end()) {
    return false;
  }
  appendSized(out, std::string_view(reinterpret_cast<const char*>(der + type.start), type.length));
  const std::size_t mark = out.size();
  out.append(4, '\0');
  if (!foldValue(value.tag, der + value.start, value.length, out)) return false;
  const auto size = static_cast<std::uint32_t>(out.size() - mark - 4);
  for (int i = 0; i < 4; ++i) out[mark + i] = static_cast<char>(size >> (24 - 8 * i));
  return true;
}

bool nameKey(const unsigned char* der, std::size_t size, std::string& key) {
  Element name, component, attribute;
  if (!readElement(der, 0, size, name) || name.tag != kSequence || name.end() != size) return false;
  key.clear();
  std::vector<std::string> attributes;
  for (std::size_t at = name.start; at < name.end(); at = component.end()) {
    if (!readElement(der, at, name.end(), component) || component.tag != kSet) return false;
    if (component.length == 0) continue;  // an empty component leaves no trace in the canonical form
    if (!readElement(der, component.start, component.end(), attribute)) return false;
    key += '{';
    if (attribute.end() == component.end()) {  // the usual case: one attribute
      if (!foldAttribute(der, attribute, key)) return false;
    } else {
      // Several attributes compare as a set: in sorted order.
      attributes.clear();
      for (std::size_t in = component.start; in < component.end(); in = attribute.end()) {
        if (!readElement(der, in, component.end(), attribute)) return false;
        attributes.emplace_back();
        if (!foldAttribute(der, attribute, attributes.back())) return false;
      }
      std::sort(attributes.begin(), attributes.end());
      for (const std::string& folded : attributes) appendSized(key, folded);
    }
    key += '}';
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The bundle: every certificate of the file, unparsed, keyed by its subject name.

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};

struct Entry {
  std::string der;         // the certificate, then its trust settings when `trusted`
  bool trusted = false;    // a TRUSTED CERTIFICATE block
  bool keyed = false;      // false: the subject's key is unknown, compare the parsed name
  std::string key;         // nameKey() of the subject
  mutable std::unique_ptr<X509, X509Free> parsed;  // once parsed

  // The certificate, parsed once; null when it does not parse.
  X509* certificate() const {
    if (!parsed) {
      const auto* in = reinterpret_cast<const unsigned char*>(der.data());
      const long size = static_cast<long>(der.size());
      parsed.reset(trusted ? d2i_X509_AUX(nullptr, &in, size) : d2i_X509(nullptr, &in, size));
    }
    return parsed.get();
  }
};

using Bundle = std::vector<Entry>;

bool isCertificateBlock(const PemBlock& block) {
  return block.name == PEM_STRING_X509_TRUSTED || block.name == PEM_STRING_X509 || block.name == PEM_STRING_X509_OLD;
}

// Whether OpenSSL's loader reads every block of the text: besides certificates it decodes
// revocation lists and private keys, and one of those that does not decode makes it refuse the
// whole file. Only a file that holds blocks other than certificates is judged this way, since
// the judgement parses every certificate. The empty passphrase is the loader's own: an
// encrypted block fails to decrypt rather than ask at a terminal.
bool openSslLoadsAll(const std::string& text) {
  BIO* bio = openAsFile(text);
  if (bio == nullptr) return false;
  ERR_set_mark();
  char noPassphrase[] = "";
  STACK_OF(X509_INFO)* read = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, noPassphrase);
  ERR_pop_to_mark();
  BIO_free(bio);
  if (read == nullptr) return false;
  sk_X509_INFO_pop_free(read, X509_INFO_free);
  return true;
}

// The certificates of a PEM text as OpenSSL finds them when it loads the file into a store:
// blocks named CERTIFICATE, X509 CERTIFICATE or TRUSTED CERTIFICATE, other blocks passed
// over. Where OpenSSL would refuse the whole file (a block that does not decode, headers on a
// certificate block, a certificate whose frame the walk does not know and that does not parse,
// a revocation list or key that does not decode), no certificate at all. A certificate that
// has the usual frame and still does not parse is passed over alone: OpenSSL would refuse the
// file, but telling would mean parsing every certificate.
Bundle readBundle(const std::string& text) {
  Bundle entries;
  std::vector<PemBlock> blocks;
  if (!readPlainPem(text, blocks)) {
    blocks.clear();
    if (!readPemWithOpenSsl(text, blocks)) return entries;
  }
  if (!std::all_of(blocks.begin(), blocks.end(), isCertificateBlock) && !openSslLoadsAll(text)) return entries;
  ERR_set_mark();
  for (PemBlock& block : blocks) {
    if (!isCertificateBlock(block)) continue;
    const bool trusted = block.name == PEM_STRING_X509_TRUSTED;
    if (!block.header.empty()) {  // taken for encryption, which cannot be undone here
      entries.clear();
      break;
    }
    Entry entry;
    entry.der = std::move(block.data);
    entry.trusted = trusted;
    std::size_t offset = 0;
    std::size_t size = 0;
    if (findSubject(entry.der, offset, size)) {
      entry.keyed = nameKey(reinterpret_cast<const unsigned char*>(entry.der.data()) + offset, size, entry.key);
    } else if (entry.certificate() == nullptr) {  // an encoding the walk does not know: OpenSSL judges it now
      entries.clear();
      break;
    }
    entries.push_back(std::move(entry));
  }
  ERR_pop_to_mark();
  return entries;
}

// Serves the store's look-ups by subject name from the bundle: every certificate whose
// subject OpenSSL finds equal to the name is parsed and added to the store, as it would be had
// the whole file been loaded, and the answer is the store's first match.
int lookUpBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* found) {
  if (type != X509_LU_X509 || name == nullptr) return 0;
  const auto* bundle = static_cast<const Bundle*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (bundle == nullptr || store == nullptr) return 0;
  const unsigned char* der = nullptr;
  std::size_t size = 0;
  std::string key;
  const bool keyed = X509_NAME_get0_der(name, &der, &size) == 1 && nameKey(der, size, key);
  bool added = false;
  ERR_set_mark();
  for (const Entry& entry : *bundle) {
    if (keyed && entry.keyed && entry.key != key) continue;
    X509* cert = entry.certificate();
    if (cert == nullptr || X509_NAME_cmp(X509_get_subject_name(cert), name) != 0) continue;
    if (X509_STORE_add_cert(store, cert) == 1) added = true;
  }
  ERR_pop_to_mark();
  if (!added || X509_STORE_lock(store) != 1) return 0;
  // The caller takes a reference of its own to the answer: like OpenSSL's directory look-up,
  // answer with the store's certificate and keep none.
  int ok = 0;
  X509_OBJECT* match = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  X509* cert = match != nullptr ? X509_OBJECT_get0_X509(match) : nullptr;
  if (cert != nullptr && X509_OBJECT_set1_X509(found, cert) == 1) {
    X509_free(cert);
    ok = 1;
  }
  X509_STORE_unlock(store);
  return ok;
}

void freeBundle(X509_LOOKUP* lookup) {
  delete static_cast<Bundle*>(X509_LOOKUP_get_method_data(lookup));
  X509_LOOKUP_set_method_data(lookup, nullptr);
}

// One method for the process; every store that uses it keeps a pointer to it.
X509_LOOKUP_METHOD* bundleMethod() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("quillo bundle index");
    if (made != nullptr && (X509_LOOKUP_meth_set_get_by_subject(made, lookUpBySubject) != 1 ||
                            X509_LOOKUP_meth_set_free(made, freeBundle) != 1)) {
      X509_LOOKUP_meth_free(made);
      made = nullptr;
    }
    return made;
  }();
  return method;
}

bool readWholeFile(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > 0) out.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[1 << 16];
  bool ok = true;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      out.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  return ok;
}

// OpenSSL refused to set up a look-up or a store: in its words.
Error setUpRefused() { return error(Fault::Tls, takeOpenSslError("cannot create a TLS context")); }

}  // namespace

Status addTrustBundle(X509_STORE* store, const std::string& path) {
  X509_LOOKUP_METHOD* method = bundleMethod();
  if (method == nullptr) return setUpRefused();
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, method);  // the store's one look-up of this kind
  if (lookup == nullptr) return setUpRefused();
  auto* bundle = static_cast<Bundle*>(X509_LOOKUP_get_method_data(lookup));
  if (bundle == nullptr) {
    bundle = new Bundle;
    if (X509_LOOKUP_set_method_data(lookup, bundle) != 1) {
      delete bundle;
      return setUpRefused();
    }
  }
  std::string text;
  if (!readWholeFile(path, text)) return {};  // unreadable: no roots from it
  for (Entry& entry : readBundle(text)) bundle->push_back(std::move(entry));
  return {};
}

Status useSystemTrustRoots(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (store == nullptr) return setUpRefused();
  const char* file = ::secure_getenv("SSL_CERT_FILE");
  const char* dir = ::secure_getenv("SSL_CERT_DIR");
  if ((file != nullptr && *file != '\0') || (dir != nullptr && *dir != '\0')) {
    // The bundle is asked first, as it would be if it were loaded whole before any look-up.
    if (Status added = addTrustBundle(store, file != nullptr ? file : X509_get_default_cert_file()); !added) {
      return added;
    }
  }
  X509_LOOKUP* hashed = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (hashed == nullptr) return setUpRefused();
  // SSL_CERT_DIR when set (a colon-separated list), else the default directory.
  X509_LOOKUP_add_dir(hashed, nullptr, X509_FILETYPE_DEFAULT);
  ERR_clear_error();  // a missing directory only means nothing is trusted from it
  return {};
}

}  // namespace quillo::http
