// TLS client settings (system or given roots) and the client handshake with
// SNI and host name verification.

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "ostrel/transport/detail.h"
#include "ostrel/transport/transport.h"

namespace sealpost::ostrel::transport {
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

std::string OpenSslErrors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    if (!text.empty()) text += "; ";
    const char* reason = ERR_reason_error_string(code);
    text += reason ? reason : fmt::format("error {:#x}", code);
  }
  return text.empty() ? "unknown error" : text;
}

// Settings common to both kinds of roots: TLS 1.2 or later, peer
// verification, HTTP/1.1 offered by ALPN (we speak nothing else).
Result<std::shared_ptr<ssl::context>> NewContext() {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = context->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
    return Failf("tls: cannot set the minimum version: {}", OpenSslErrors());
  }
  static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  if (SSL_CTX_set_alpn_protos(native, kAlpn, sizeof kAlpn) != 0) {
    return Failf("tls: cannot set ALPN: {}", OpenSslErrors());
  }
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  return context;
}

// Names the certificate is valid for, for the mismatch message.
std::string CertificateNames(X509* certificate) {
  std::string names;
  auto* sans = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  if (sans == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(sans, i);
    std::string entry;
    if (name->type == GEN_DNS) {
      const ASN1_STRING* dns = name->d.dNSName;
      entry.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)), ASN1_STRING_length(dns));
    } else if (name->type == GEN_IPADD) {
      const ASN1_STRING* ip = name->d.iPAddress;
      const unsigned char* bytes = ASN1_STRING_get0_data(ip);
      if (ASN1_STRING_length(ip) == 4) {
        entry = fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
      } else if (ASN1_STRING_length(ip) == 16) {
        asio::ip::address_v6::bytes_type raw;
        std::copy(bytes, bytes + 16, raw.begin());
        entry = asio::ip::address_v6(raw).to_string();
      }
    }
    if (entry.empty()) continue;
    if (!names.empty()) names += ", ";
    names += entry;
  }
  GENERAL_NAMES_free(sans);
  return names;
}

std::string VerifyErrorText(long result, const std::string& names, const std::string& server_name) {
  switch (result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "x509: certificate signed by unknown authority";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: {
      if (names.empty()) return fmt::format("x509: certificate is not valid for {}", server_name);
      return fmt::format("x509: certificate is valid for {}, not {}", names, server_name);
    }
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "x509: certificate has expired or is not yet valid";
    default:
      return fmt::format("x509: {}", X509_verify_cert_error_string(result));
  }
}

// Keeps the names of a leaf that does not match in the string the
// connection's app data points to.
int KeepMismatchedNames(int preverified, X509_STORE_CTX* store) {
  const int error = X509_STORE_CTX_get_error(store);
  if (preverified || (error != X509_V_ERR_HOSTNAME_MISMATCH && error != X509_V_ERR_IP_ADDRESS_MISMATCH)) {
    return preverified;
  }
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* names = ssl ? static_cast<std::string*>(SSL_get_app_data(ssl)) : nullptr;
  X509* leaf = X509_STORE_CTX_get_current_cert(store);
  if (names && leaf) *names = CertificateNames(leaf);
  return preverified;
}

asio::awaitable<error_code> RunHandshake(TlsStream& stream) {
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client,
                                              asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

}  // namespace

Result<TlsConfigPtr> NewSystemTlsConfig() {
  // Loading the system store takes a while and the result never changes
  // while the process runs, so every transport shares one.
  static const Result<TlsConfigPtr> shared = []() -> Result<TlsConfigPtr> {
    auto context = NewContext();
    if (!context) return Fail(context.error());
    if (SSL_CTX_set_default_verify_paths((*context)->native_handle()) != 1) {
      return Failf("tls: cannot load the system roots: {}", OpenSslErrors());
    }
    auto config = std::make_shared<TlsConfig>();
    config->context = std::move(*context);
    return config;
  }();
  return shared;
}

Result<TlsConfigPtr> NewTlsConfig(std::vector<std::string> root_pems) {
  auto context = NewContext();
  if (!context) return Fail(context.error());
  X509_STORE* store = SSL_CTX_get_cert_store((*context)->native_handle());
  for (const std::string& pem : root_pems) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return Failf("tls: {}", OpenSslErrors());
    // Every certificate block counts; text around and between them, and
    // blocks of other kinds, are skipped.
    while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, certificate);  // a duplicate is harmless
      X509_free(certificate);
    }
    BIO_free(bio);
    ERR_clear_error();
  }
  auto config = std::make_shared<TlsConfig>();
  config->context = std::move(*context);
  config->system_roots = false;
  config->roots = std::move(root_pems);
  return config;
}

asio::awaitable<Result<std::unique_ptr<TlsStream>>> Handshake(Stream stream, const TlsConfig& tls,
                                                              std::string server_name,
                                                              std::chrono::nanoseconds timeout,
                                                              std::string_view alpn) {
  if (server_name.size() >= 2 && server_name.front() == '[' && server_name.back() == ']') {
    server_name = server_name.substr(1, server_name.size() - 2);
  }
  auto tls_stream = std::make_unique<TlsStream>(std::move(stream), *tls.context);
  SSL* ssl = tls_stream->native_handle();
  if (!alpn.empty() &&
      SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpn.data()), static_cast<unsigned>(alpn.size())) != 0) {
    co_return Failf("tls: cannot set ALPN: {}", OpenSslErrors());
  }
  bool ip = detail::IsIpLiteral(server_name);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (ip) {
    // No SNI for addresses; the certificate must name the address itself.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str()) != 1) {
      co_return Failf("tls: bad address {}", server_name);
    }
  } else {
    if (SSL_set_tlsext_host_name(ssl, server_name.c_str()) != 1 ||
        X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), server_name.size()) != 1) {
      co_return Failf("tls: bad server name {}", server_name);
    }
  }

  // The names of a leaf that does not match, for the error text (the peer's
  // certificate is gone once the handshake has failed).
  std::string leaf_names;
  SSL_set_app_data(ssl, &leaf_names);
  SSL_set_verify(ssl, SSL_VERIFY_PEER, KeepMismatchedNames);

  error_code ec;
  if (timeout > std::chrono::nanoseconds::zero()) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(timeout);
    auto outcome = co_await (RunHandshake(*tls_stream) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) co_return Fail(ErrTLSHandshakeTimeout());
    ec = std::get<0>(outcome);
  } else {
    ec = co_await RunHandshake(*tls_stream);
  }
  if (ec) {
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      co_return Failf("tls: failed to verify certificate: {}", VerifyErrorText(verify, leaf_names, server_name));
    }
    if (ec.category() == asio::error::get_ssl_category()) {
      const char* reason = ERR_reason_error_string(ec.value());
      co_return Failf("tls: handshake failed: {}", reason ? reason : ec.message());
    }
    co_return Failf("tls: handshake failed: {}", detail::ErrorText(ec));
  }
  SSL_set_app_data(ssl, nullptr);
  co_return std::move(tls_stream);
}

}  // namespace sealpost::ostrel::transport
