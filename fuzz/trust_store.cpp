// The trust-root index against OpenSSL's own loading of the same bundle file. An input is a
// server chain in PEM (leaf first), a line "=== bundle ===", and the text of a bundle file.
// The chain is verified twice, with the settings of a TLS client checking a server, at a fixed
// time: once with the roots our index finds in the file, once with the roots OpenSSL loads
// from it. The verdict, every error reported on the way (code and depth) and the chain built
// must agree. The one known difference: OpenSSL refuses a whole file when a certificate block
// decodes but does not parse as a certificate, while the index passes over that block alone;
// there, the index must agree with OpenSSL loading the file without such blocks.
//
// A mutator of its own changes the bundle the way real bundles differ: blocks dropped,
// duplicated, truncated and reordered, block and subject names re-cased and re-spaced, junk
// between blocks, trust settings added and removed; or it mutates the bundle's bytes as usual.

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/http/trust_store.h"
#include "fuzz_support.h"

using namespace quillo;

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

constexpr std::string_view kSeparator = "=== bundle ===\n";
// 2030-01-01T00:00:00Z: within the seeds' validity, whenever the fuzzer runs.
constexpr time_t kVerifyTime = 1893456000;

// ---------------------------------------------------------------------------------------------
// PEM blocks, as OpenSSL's reader finds them

struct Block {
  std::string name;
  std::string header;
  std::string data;
};

// The blocks of `text`; false when OpenSSL's reader stops on a fault before the end. The text
// is read through stdio, as OpenSSL's loader reads a file: a NUL byte ends a line there, while
// a memory BIO keeps the rest of the line.
bool readBlocks(std::string_view text, std::vector<Block>& blocks) {
  FILE* file = fmemopen(const_cast<char*>(text.data()), text.size(), "r");  // only read
  if (file == nullptr) return false;
  BIO* bio = BIO_new_fp(file, BIO_CLOSE);
  bool ok = true;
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
    blocks.push_back(Block{name, header, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  BIO_free(bio);
  return ok;
}

std::string writeBlock(const Block& block) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio(bio, block.name.c_str(), block.header.c_str(), reinterpret_cast<const unsigned char*>(block.data.data()),
                static_cast<long>(block.data.size()));
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

bool isCertificateBlock(const Block& block) {
  return block.name == PEM_STRING_X509 || block.name == PEM_STRING_X509_OLD || block.name == PEM_STRING_X509_TRUSTED;
}

X509* parseCertificate(const Block& block) {
  const auto* in = reinterpret_cast<const unsigned char*>(block.data.data());
  const long size = static_cast<long>(block.data.size());
  return block.name == PEM_STRING_X509_TRUSTED ? d2i_X509_AUX(nullptr, &in, size) : d2i_X509(nullptr, &in, size);
}

std::string toDer(X509* cert, bool withTrust) {
  unsigned char* der = nullptr;
  const int size = withTrust ? i2d_X509_AUX(cert, &der) : i2d_X509(cert, &der);
  if (size <= 0) return {};
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Verification

struct Outcome {
  int verdict = 0;                             // X509_verify_cert's result
  int error = 0;                               // the context's last error
  std::vector<std::pair<int, int>> reported;   // every error the callback saw: code, depth
  std::vector<std::string> chain;              // the chain built, as DER

  bool operator==(const Outcome&) const = default;
};

std::string describe(const Outcome& o) {
  std::string out = "verdict " + std::to_string(o.verdict) + ", error " + std::to_string(o.error) + " (" +
                    X509_verify_cert_error_string(o.error) + "), reported";
  for (const auto& [code, depth] : o.reported) out += " " + std::to_string(code) + "@" + std::to_string(depth);
  return out + ", chain of " + std::to_string(o.chain.size());
}

std::vector<std::pair<int, int>>* gReported = nullptr;

int recordError(int preverified, X509_STORE_CTX* ctx) {
  if (!preverified) gReported->emplace_back(X509_STORE_CTX_get_error(ctx), X509_STORE_CTX_get_error_depth(ctx));
  return 1;  // go on, as the tool's handshake does, so that every fault is seen
}

Outcome verify(X509_STORE* store, X509* leaf, STACK_OF(X509) * untrusted) {
  Outcome out;
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, untrusted);
  X509_STORE_CTX_set_default(ctx, "ssl_server");  // what a client checks a server's chain for
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_time(param, kVerifyTime);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  X509_VERIFY_PARAM_set1_host(param, "localhost", 0);
  X509_STORE_CTX_set_verify_cb(ctx, recordError);
  gReported = &out.reported;
  out.verdict = X509_verify_cert(ctx);
  gReported = nullptr;
  out.error = X509_STORE_CTX_get_error(ctx);
  if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) out.chain.push_back(toDer(sk_X509_value(chain, i), false));
  }
  X509_STORE_CTX_free(ctx);
  ERR_clear_error();
  return out;
}

// The bundle file, written afresh for every input.
const std::string& bundlePath() {
  static const std::string path = [] {
    char name[] = "/tmp/fuzz_trust_store.XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) fuzz::fail("cannot make the bundle file");
    close(fd);
    return std::string(name);
  }();
  return path;
}

void writeBundle(std::string_view text) {
  FILE* file = std::fopen(bundlePath().c_str(), "wb");
  if (file == nullptr || std::fwrite(text.data(), 1, text.size(), file) != text.size() || std::fclose(file) != 0) {
    fuzz::fail("cannot write the bundle file");
  }
}

Outcome withOurIndex(std::string_view bundle, X509* leaf, STACK_OF(X509) * untrusted) {
  writeBundle(bundle);
  X509_STORE* store = X509_STORE_new();
  if (!http::addTrustBundle(store, bundlePath()).ok()) fuzz::fail("the index refused the set-up");
  Outcome out = verify(store, leaf, untrusted);
  X509_STORE_free(store);
  return out;
}

Outcome withOpenSslLoading(std::string_view bundle, X509* leaf, STACK_OF(X509) * untrusted) {
  writeBundle(bundle);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_load_file(store, bundlePath().c_str());
  ERR_clear_error();
  Outcome out = verify(store, leaf, untrusted);
  X509_STORE_free(store);
  return out;
}

// The bundle without its certificate blocks that decode but do not parse, when it has any and
// OpenSSL's reader gets through it; else nothing.
bool withoutUnparsableCertificates(std::string_view bundle, std::string& out) {
  std::vector<Block> blocks;
  if (!readBlocks(bundle, blocks)) return false;
  bool dropped = false;
  for (const Block& block : blocks) {
    if (isCertificateBlock(block) && block.header.empty()) {
      X509* cert = parseCertificate(block);
      ERR_clear_error();
      if (cert == nullptr) {
        dropped = true;
        continue;
      }
      X509_free(cert);
    }
    out += writeBlock(block);
  }
  return dropped;
}

// ---------------------------------------------------------------------------------------------
// Inputs: the chain, the separator, the bundle

bool splitInput(std::string_view input, std::string_view& chain, std::string_view& bundle) {
  const std::size_t at = input.find(kSeparator);
  if (at == std::string_view::npos) return false;
  chain = input.substr(0, at);
  bundle = input.substr(at + kSeparator.size());
  return true;
}

// The leaf and the other certificates of the chain; false when it holds none.
bool readChain(std::string_view text, X509*& leaf, STACK_OF(X509) * &untrusted) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  untrusted = sk_X509_new_null();
  while (leaf != nullptr) {
    X509* next = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (next == nullptr) break;
    sk_X509_push(untrusted, next);
  }
  BIO_free(bio);
  ERR_clear_error();
  return leaf != nullptr;
}

// ---------------------------------------------------------------------------------------------
// The mutator

// A bundle as pieces: the PEM blocks (from a BEGIN line to its END line) and the text between.
struct Piece {
  std::string text;
  bool block = false;
};

std::vector<Piece> piecesOf(std::string_view bundle) {
  std::vector<Piece> pieces;
  std::size_t at = 0;
  while (at < bundle.size()) {
    const std::size_t begin = bundle.find("-----BEGIN ", at);
    const std::size_t endLine = begin == std::string_view::npos ? begin : bundle.find("-----END ", begin);
    const std::size_t end = endLine == std::string_view::npos ? endLine : bundle.find('\n', endLine);
    if (end == std::string_view::npos) {
      pieces.push_back({std::string(bundle.substr(at)), false});
      break;
    }
    if (begin > at) pieces.push_back({std::string(bundle.substr(at, begin - at)), false});
    pieces.push_back({std::string(bundle.substr(begin, end + 1 - begin)), true});
    at = end + 1;
  }
  return pieces;
}

std::vector<std::size_t> blockIndexes(const std::vector<Piece>& pieces) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].block) out.push_back(i);
  }
  return out;
}

const char* const kJunk[] = {
    "# Quillo Trust Root\n",
    "\n",
    "\r\n",
    "-----BEGIN-----\n",
    "-----END CERTIFICATE-----\n",
    "-----BEGIN CERTIFICATE\n",
    "stray text \xc3\xa9\t\n",
    "\xef\xbb\xbf",
    "-----BEGIN X509 CRL-----\nMAA=\n-----END X509 CRL-----\n",
    "-----BEGIN PUBLIC KEY-----\nMAA=\n-----END PUBLIC KEY-----\n",
    "-----BEGIN CERTIFICATE-----\nMAA=\n-----END CERTIFICATE-----\n",
    "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n",
    "-----BEGIN CERTIFICATE-----\nComment: none\n\nMAA=\n-----END CERTIFICATE-----\n",
    "Proc-Type: 4,ENCRYPTED\n",
};

template <class Random>
std::size_t pick(Random& random, std::size_t count) {
  return std::uniform_int_distribution<std::size_t>(0, count - 1)(random);
}

// Flips the case of some ASCII letters of `text` and doubles, adds or turns blanks.
template <class Random>
void recaseAndRespace(std::string& text, Random& random) {
  std::string out;
  for (char c : text) {
    const std::size_t roll = pick(random, 8);
    if (roll == 0 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) c = static_cast<char>(c ^ 0x20);
    if (roll == 1 && c == ' ') out += ' ';
    if (roll == 2 && c == ' ') c = '\t';
    out += c;
  }
  if (pick(random, 3) == 0) out.insert(0, " ");
  if (pick(random, 3) == 0) out += "  ";
  text = out;
}

// Rewrites the one certificate block of `piece` through `change`, which may rename the block.
template <class Change>
bool rewriteCertificate(Piece& piece, Change&& change) {
  std::vector<Block> blocks;
  if (!readBlocks(piece.text, blocks) || blocks.size() != 1 || !isCertificateBlock(blocks[0])) return false;
  X509* cert = parseCertificate(blocks[0]);
  ERR_clear_error();
  if (cert == nullptr) return false;
  change(cert, blocks[0].name);
  blocks[0].data = toDer(cert, blocks[0].name == PEM_STRING_X509_TRUSTED);
  X509_free(cert);
  ERR_clear_error();
  if (blocks[0].data.empty()) return false;
  piece.text = writeBlock(blocks[0]);
  return true;
}

// A certificate block with its subject's text values re-cased, re-spaced or given another
// string type that OpenSSL compares the same way. The block's signature no longer matches
// where the certificate is signed by another; a root's own signature is not checked.
template <class Random>
bool respellSubject(Piece& piece, Random& random) {
  return rewriteCertificate(piece, [&random](X509* cert, std::string&) {
    // A new name, entry by entry: OpenSSL keeps the encoding of a name it has read, and
    // changing an entry in place would not change it.
    const X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME* name = X509_NAME_new();
    for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
      const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
      const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
      int type = ASN1_STRING_type(value);
      std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                       static_cast<std::size_t>(ASN1_STRING_length(value)));
      if (type == V_ASN1_UTF8STRING || type == V_ASN1_PRINTABLESTRING || type == V_ASN1_IA5STRING ||
          type == V_ASN1_T61STRING) {
        recaseAndRespace(text, random);
        bool ascii = true;
        for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        if (ascii) {
          // Not VisibleString: OpenSSL does not read it in a name.
          const int types[] = {V_ASN1_UTF8STRING, V_ASN1_PRINTABLESTRING, V_ASN1_IA5STRING, V_ASN1_T61STRING,
                               V_ASN1_BMPSTRING};
          type = types[pick(random, std::size(types))];
          if (type == V_ASN1_BMPSTRING) {
            std::string wide;
            for (char c : text) wide += std::string(1, '\0') + c;
            text = wide;
          }
        }
      }
      // An entry of the same name component as the one before goes into that component.
      const bool sameComponent =
          i > 0 && X509_NAME_ENTRY_set(entry) == X509_NAME_ENTRY_set(X509_NAME_get_entry(subject, i - 1));
      X509_NAME_add_entry_by_OBJ(name, X509_NAME_ENTRY_get_object(entry), type,
                                 reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()),
                                 -1, sameComponent ? -1 : 0);
    }
    X509_set_subject_name(cert, name);
    X509_NAME_free(name);
    i2d_re_X509_tbs(cert, nullptr);  // the certificate's own encoding is kept too: make it anew
  });
}

// Adds trust settings to a certificate block (trusted for, or barred from, server or client
// authentication), or takes them away.
template <class Random>
bool changeTrust(Piece& piece, Random& random) {
  return rewriteCertificate(piece, [&random](X509* cert, std::string& blockName) {
    const std::size_t how = pick(random, 5);
    if (how == 4) {
      X509_trust_clear(cert);
      X509_reject_clear(cert);
      blockName = pick(random, 2) == 0 ? PEM_STRING_X509 : PEM_STRING_X509_TRUSTED;
      return;
    }
    ASN1_OBJECT* purpose = OBJ_nid2obj(how % 2 == 0 ? NID_server_auth : NID_client_auth);
    if (how < 2) {
      X509_add1_trust_object(cert, purpose);
    } else {
      X509_add1_reject_object(cert, purpose);
    }
    blockName = PEM_STRING_X509_TRUSTED;
  });
}

// The name on a block's BEGIN and END lines re-cased or re-spaced (both alike or only one).
template <class Random>
void respellBlockName(Piece& piece, Random& random) {
  std::string& text = piece.text;
  const std::size_t firstEnd = text.find("-----", 11);
  const std::size_t endLine = text.rfind("-----END ");
  if (firstEnd == std::string::npos || endLine == std::string::npos || endLine < firstEnd) return;
  std::string name = text.substr(11, firstEnd - 11);
  recaseAndRespace(name, random);
  const std::size_t endNameEnd = text.find("-----", endLine + 9);
  if (endNameEnd == std::string::npos) return;
  const std::size_t which = pick(random, 3);
  if (which != 1) text.replace(endLine + 9, endNameEnd - endLine - 9, name);
  if (which != 2) text.replace(11, firstEnd - 11, name);
}

std::string mutateBundle(std::string_view bundle, std::size_t maxSize, unsigned seed) {
  std::minstd_rand random(seed);
  std::vector<Piece> pieces = piecesOf(bundle);
  const std::vector<std::size_t> blocks = blockIndexes(pieces);
  const std::size_t what = pick(random, blocks.empty() ? 2 : 10);
  if (what == 0) {  // the bytes, as the fuzzer mutates any input
    std::string out(bundle);
    out.resize(std::max<std::size_t>(maxSize, 1));
    out.resize(LLVMFuzzerMutate(reinterpret_cast<uint8_t*>(out.data()), bundle.size(), out.size()));
    return out;
  }
  if (what == 1) {  // junk between blocks
    pieces.insert(pieces.begin() + static_cast<long>(pick(random, pieces.size() + 1)),
                  Piece{kJunk[pick(random, std::size(kJunk))], false});
  } else {
    const std::size_t at = blocks[pick(random, blocks.size())];
    switch (what) {
      case 2:
        pieces.erase(pieces.begin() + static_cast<long>(at));
        break;
      case 3:
        pieces.insert(pieces.begin() + static_cast<long>(pick(random, pieces.size() + 1)), pieces[at]);
        break;
      case 4:
        pieces[at].text.resize(pick(random, pieces[at].text.size()));
        break;
      case 5:
        std::swap(pieces[at], pieces[blocks[pick(random, blocks.size())]]);
        break;
      case 6:
        respellBlockName(pieces[at], random);
        break;
      case 7:
      case 8:
        respellSubject(pieces[at], random);
        break;
      default:
        changeTrust(pieces[at], random);
        break;
    }
  }
  std::string out;
  for (const Piece& piece : pieces) out += piece.text;
  return out;
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view chain, bundle;
  if (!splitInput(input, chain, bundle)) return LLVMFuzzerMutate(data, size, maxSize);
  const std::size_t head = chain.size() + kSeparator.size();
  if (head >= maxSize) return size;
  const std::string mutated = mutateBundle(bundle, maxSize - head, seed);
  if (head + mutated.size() > maxSize) return size;
  std::copy(mutated.begin(), mutated.end(), data + head);
  return head + mutated.size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view chainText, bundle;
  if (!splitInput(input, chainText, bundle)) return 0;
  X509* leaf = nullptr;
  STACK_OF(X509)* untrusted = nullptr;
  if (readChain(chainText, leaf, untrusted)) {
    const Outcome ours = withOurIndex(bundle, leaf, untrusted);
    const Outcome openssl = withOpenSslLoading(bundle, leaf, untrusted);
    if (!(ours == openssl)) {
      std::string reduced;
      if (!withoutUnparsableCertificates(bundle, reduced)) {
        fuzz::fail("the index and OpenSSL's loading disagree", "index: " + describe(ours) + "\n  OpenSSL: " + describe(openssl));
      }
      const Outcome expected = withOpenSslLoading(reduced, leaf, untrusted);
      fuzz::check(ours == expected, "the index differs from OpenSSL's loading without the unparsable blocks",
                  "index: " + describe(ours) + "\n  OpenSSL without them: " + describe(expected));
    }
  }
  X509_free(leaf);
  sk_X509_pop_free(untrusted, X509_free);
  return 0;
}
