/*
 * Chooses the Kerberos credentials that GSS-API uses on the current thread for one hop, and
 * explains why a Negotiate challenge went unanswered. TicketScope::open either changes nothing,
 * points this thread's ticket cache name at the record's ccache, or logs the client keytab in to a
 * new MEMORY cache and points at that; its destructor restores the default name and destroys that
 * MEMORY cache. negotiateFailure acquires this thread's Kerberos credentials, names the service
 * and tries the first context step. The unique_ptr deleters release GSS names, credentials and
 * krb5 contexts on every return, and reason turns GSS-API statuses into lower-case text.
 */
#include "httpx/negotiate.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5/krb5.h>

#include <atomic>
#include <cctype>
#include <memory>
#include <utility>

namespace quorbel::httpx {

namespace {

// GSS-API's text for a status, its sentences joined.
std::string statusText(OM_uint32 status, int type, gss_OID mech) {
  std::string text;
  OM_uint32 more = 0;
  // gss_display_status gives one sentence per call and sets more to 0 after the last; an error
  // stops the loop and keeps the sentences already joined.
  do {
    OM_uint32 minor = 0;
    gss_buffer_desc buf{};
    if (GSS_ERROR(gss_display_status(&minor, status, type, mech, &more, &buf))) break;
    if (!text.empty()) text += ": ";
    text.append(static_cast<const char*>(buf.value), buf.length);
    gss_release_buffer(&minor, &buf);
  } while (more != 0);
  return text;
}

// The mechanism's reason when it gives one, else GSS-API's, in lower case
// at the start as our messages are.
std::string reason(OM_uint32 major, OM_uint32 minor) {
  // A non-zero minor status is read as a krb5 mechanism code; when it is 0 or yields no text, the
  // major status is described instead.
  std::string text = minor != 0 ? statusText(minor, GSS_C_MECH_CODE, const_cast<gss_OID>(gss_mech_krb5)) : "";
  if (text.empty()) text = statusText(major, GSS_C_GSS_CODE, GSS_C_NO_OID);
  // Only the first character is lowered, so "Cannot find KDC" becomes "cannot find KDC".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

struct NameFree {
  void operator()(gss_name_t n) const {
    OM_uint32 minor = 0;
    gss_release_name(&minor, &n);
  }
};
using NamePtr = std::unique_ptr<std::remove_pointer_t<gss_name_t>, NameFree>;

struct CredFree {
  void operator()(gss_cred_id_t c) const {
    OM_uint32 minor = 0;
    gss_release_cred(&minor, &c);
  }
};
using CredPtr = std::unique_ptr<std::remove_pointer_t<gss_cred_id_t>, CredFree>;

// A process-wide unique name: MEMORY caches live as long as the process.
std::string newMemoryCache() {
  // The counter is atomic so that concurrent executions get distinct names; the first is
  // "MEMORY:quorbel-keytab-0".
  static std::atomic<uint64_t> next{0};
  return "MEMORY:quorbel-keytab-" + std::to_string(next.fetch_add(1));
}

struct ContextFree {
  void operator()(krb5_context c) const { krb5_free_context(c); }
};
using ContextPtr = std::unique_ptr<std::remove_pointer_t<krb5_context>, ContextFree>;

ContextPtr newContext() {
  krb5_context raw = nullptr;
  if (krb5_init_context(&raw) != 0) return nullptr;
  return ContextPtr(raw);
}

// Why the keytab holds no key to log in with; empty when it holds one.
// GSS-API would fall back to the default ticket cache and blame that.
std::string keytabProblem(const std::string& keytab) {
  // Succeeds when the keytab yields one entry. KRB5_KT_END (an empty keytab) becomes "no keys in
  // it", and any other code takes krb5's message. The cursor is ended only if it was started.
  ContextPtr ctx = newContext();
  if (!ctx) return "cannot start Kerberos";
  krb5_keytab kt = nullptr;
  krb5_error_code code = krb5_kt_resolve(ctx.get(), keytab.c_str(), &kt);
  krb5_kt_cursor cursor{};
  if (code == 0) code = krb5_kt_start_seq_get(ctx.get(), kt, &cursor);
  krb5_keytab_entry entry{};
  if (code == 0) {
    code = krb5_kt_next_entry(ctx.get(), kt, &entry, &cursor);
    if (code == 0) krb5_free_keytab_entry_contents(ctx.get(), &entry);
    krb5_kt_end_seq_get(ctx.get(), kt, &cursor);
  }
  if (kt) krb5_kt_close(ctx.get(), kt);
  if (code == 0) return {};
  const char* raw = krb5_get_error_message(ctx.get(), code);
  std::string text = code == KRB5_KT_END ? "no keys in it" : raw;
  krb5_free_error_message(ctx.get(), raw);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Logs the keytab's first principal in, its tickets into cache.
Status loginFromKeytab(const std::string& keytab, const std::string& cache) {
  if (auto problem = keytabProblem(keytab); !problem.empty())
    return fail("negotiate: keytab " + keytab + ": " + problem);
  // The credential store names the keytab that the keys come from and the cache that receives the
  // tickets.
  gss_key_value_element_desc elements[] = {{"client_keytab", keytab.c_str()}, {"ccache", cache.c_str()}};
  gss_key_value_set_desc store{2, elements};
  OM_uint32 minor = 0;
  gss_cred_id_t raw = GSS_C_NO_CREDENTIAL;
  OM_uint32 major = gss_acquire_cred_from(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, GSS_C_NO_OID_SET, GSS_C_INITIATE,
                                          &store, &raw, nullptr, nullptr);
  // The credential is adopted before the status check, so it is released on every return.
  CredPtr cred(raw);
  if (GSS_ERROR(major)) return fail("negotiate: keytab " + keytab + ": " + reason(major, minor));
  // The tickets are fetched when first needed; asking for the lifetime fetches them now.
  OM_uint32 lifetime = 0;
  major = gss_inquire_cred(&minor, cred.get(), nullptr, &lifetime, nullptr, nullptr);
  if (GSS_ERROR(major)) return fail("negotiate: keytab " + keytab + ": " + reason(major, minor));
  return {};
}

void destroyCache(const std::string& name) {
  ContextPtr ctx = newContext();
  krb5_ccache cc = nullptr;
  if (ctx && krb5_cc_resolve(ctx.get(), name.c_str(), &cc) == 0) krb5_cc_destroy(ctx.get(), cc);
}

}  // namespace

Result<TicketScope> TicketScope::open(const auth::Challenge& c) {
  TicketScope scope;
  // The scope returned here has named_ false and no cache, so its destructor does nothing.
  if (c.ccache.empty() && c.keytab.empty()) return scope;
  std::string cache = c.ccache;
  if (!c.keytab.empty()) {
    // The cache is recorded before the login, so a failed login still has the scope's destructor
    // destroy it. A keytab's cache replaces any ccache given with it.
    scope.memoryCache_ = cache = newMemoryCache();
    if (auto st = loginFromKeytab(c.keytab, cache); !st) return std::unexpected(st.error());
  }
  OM_uint32 minor = 0;
  OM_uint32 major = gss_krb5_ccache_name(&minor, cache.c_str(), nullptr);
  if (GSS_ERROR(major)) return fail("negotiate: ticket cache " + cache + ": " + reason(major, minor));
  // This is set only after the name took effect, so the destructor resets only a name it set.
  scope.named_ = true;
  return scope;
}

// The source is left with named_ false and an explicitly emptied cache name, so its destructor
// neither resets the thread's name nor destroys the cache a second time.
TicketScope::TicketScope(TicketScope&& other) noexcept
    : named_(std::exchange(other.named_, false)), memoryCache_(std::move(other.memoryCache_)) {
  other.memoryCache_.clear();
}

TicketScope::~TicketScope() {
  OM_uint32 minor = 0;
  // A null name restores GSS-API's default cache for this thread.
  if (named_) gss_krb5_ccache_name(&minor, nullptr, nullptr);
  if (!memoryCache_.empty()) destroyCache(memoryCache_);
}

std::string negotiateFailure(const std::string& service, const std::string& host) {
  OM_uint32 minor = 0;
  // Acquisition is limited to the krb5 mechanism, so a missing ticket is reported as Kerberos' own
  // reason.
  gss_OID_set_desc krb5{1, const_cast<gss_OID>(gss_mech_krb5)};
  gss_cred_id_t rawCred = GSS_C_NO_CREDENTIAL;
  OM_uint32 major =
      gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &krb5, GSS_C_INITIATE, &rawCred, nullptr, nullptr);
  CredPtr cred(rawCred);
  if (GSS_ERROR(major)) return "negotiate: no Kerberos credentials: " + reason(major, minor);
  // An empty service defaults to HTTP: service "" and host "web1" give "HTTP@web1".
  std::string spn = (service.empty() ? std::string("HTTP") : service) + "@" + host;
  gss_buffer_desc text{spn.size(), spn.data()};
  gss_name_t rawName = GSS_C_NO_NAME;
  major = gss_import_name(&minor, &text, GSS_C_NT_HOSTBASED_SERVICE, &rawName);
  NamePtr target(rawName);
  if (GSS_ERROR(major)) return "negotiate: service " + spn + ": " + reason(major, minor);
  gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
  gss_buffer_desc token{};
  // This is one step with mutual authentication and no input token. Only whether it fails matters;
  // its output is thrown away.
  major = gss_init_sec_context(&minor, cred.get(), &ctx, target.get(), const_cast<gss_OID>(gss_mech_krb5),
                               GSS_C_MUTUAL_FLAG, 0, GSS_C_NO_CHANNEL_BINDINGS, GSS_C_NO_BUFFER, nullptr, &token,
                               nullptr, nullptr);
  OM_uint32 ignored = 0;
  // The token and context are released before major is checked, so neither return leaks them.
  gss_release_buffer(&ignored, &token);
  gss_delete_sec_context(&ignored, &ctx, GSS_C_NO_BUFFER);
  if (GSS_ERROR(major)) return "negotiate: " + reason(major, minor);
  // The first step succeeded, so GSS-API found nothing wrong with these credentials.
  return "negotiate: the server's challenge was left unanswered for " + spn;
}

}  // namespace quorbel::httpx
