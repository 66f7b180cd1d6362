// check_buildloft_update: the stable release of the manifests, newest first.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/ascii.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "updater/updater.hpp"

namespace buildloft::updater {

namespace {

// What one manifest offers after passing each check in read_manifest; sources are compared through
// these alone.
struct Candidate {
  std::string version;
  std::string notes;
  ReleaseArtifact artifact;  // sha256 lower-cased
};

// Stops at the first problem and returns its reason as text; the caller puts the source in front
// and goes on to the next one.
Result<Candidate> read_manifest(const std::string& source, const ReleaseTrust& trust, const UpdateLimits& limits) {
  http::Request request;
  request.url = source;
  request.headers = {{"Accept", "application/json"}};
  request.timeout = limits.manifest_timeout;
  request.https_only = true;
  request.error_status_fails = true;
  // Redirect targets meet the same test as the artifact and signature URLs further down.
  request.redirects = http::RedirectPolicy{
      .allowed = [host = trust.host](std::string_view url) { return is_trusted_release_url(url, host); },
      .refused_text = "redirect to an untrusted release origin"};
  auto answer = http::fetch(request);
  if (!answer) return fail(http::failure_for_user(answer.error(), source));
  auto manifest = parse_json(answer->body);
  if (!manifest) return fail("invalid JSON (" + manifest.error() + ")");

  // An absent "channels" travels on as a null pointer, so it ends in the same message as an absent
  // "stable".
  const json* channels = json_member(*manifest, "channels");
  const json* stable = channels ? json_member(*channels, "stable") : nullptr;
  if (!stable) return fail("missing stable channel");
  const json* version = json_member(*stable, "version");
  // The type test has to come first, because get_ref throws on a value that is not a string.
  // Trimming serves the blank test only; the candidate gets the version as written.
  if (!version || !version->is_string() || trim_white_space(version->get_ref<const std::string&>()).empty())
    return fail("missing stable version");
  const json* platforms = json_member(*stable, "platforms");
  if (!platforms) return fail("missing platform artifacts");

  // The first kind that can be read wins, in the order of artifact_kinds(). If it then fails a
  // check below, the whole manifest fails; later kinds are not tried.
  std::optional<ReleaseArtifact> artifact;
  for (const std::string& kind : artifact_kinds())
    if ((artifact = read_release_artifact(*platforms, kind, trust))) break;
  if (!artifact) return fail(fmt::format("missing {} artifact", platform_name()));
  if (!is_trusted_release_url(artifact->url, trust.host)) return fail("artifact URL uses an untrusted release origin");
  if (!is_trusted_release_url(artifact->signature_url, trust.host))
    return fail("signature URL uses an untrusted release origin");
  if (!is_sha256_hex(artifact->sha256)) return fail("artifact SHA-256 is malformed");
  // One letter case makes the comparison between manifests a plain string comparison: "AB12..."
  // and "ab12..." are the same identity.
  artifact->sha256 = ascii_lower(artifact->sha256);

  // Notes are optional: absent or not a string, they become empty text.
  const json* notes = json_member(*stable, "notes");
  return Candidate{version->get<std::string>(), notes && notes->is_string() ? notes->get<std::string>() : "",
                   std::move(*artifact)};
}

}  // namespace

// Asks the sources in order and keeps the best candidate so far. One usable manifest is enough;
// the collected failures are reported only when there is none.
Result<ordered_json> check_buildloft_update(const ReleaseTrust& trust, const UpdateLimits& limits,
                                           std::string_view current_version) {
  // No manifest is asked: no artifact could match, no signature verify.
  if (!has_release_key(trust)) return fail(std::string(kNoReleaseKey));
  std::optional<Candidate> chosen;
  std::vector<std::string> failures;
  for (const std::string& source : trust.sources) {
    auto candidate = read_manifest(source, trust, limits);
    if (!candidate) {
      // Sentences are joined with "; ": a reason's own full stop goes.
      std::string_view reason = candidate.error();
      if (reason.ends_with('.')) reason.remove_suffix(1);
      failures.push_back(source + ": " + std::string(reason));
      continue;
    }
    // With sources offering 2.1.0, 2.2.0 and 2.2.0, the first is taken, the second replaces it and
    // the third only has to carry the same hash.
    if (!chosen) {
      chosen = std::move(*candidate);
    } else if (candidate->version == chosen->version) {
      // Two hashes for one version leave no way to tell which is right, so the whole check fails
      // instead of preferring a source.
      if (candidate->artifact.sha256 != chosen->artifact.sha256)
        return fail("Buildloft release manifests disagree on the SHA-256 identity for version " + chosen->version);
    } else if (compare_versions(candidate->version, chosen->version)) {
      chosen = std::move(*candidate);
    }
  }
  if (!chosen) return fail("All Buildloft update manifests failed: " + fmt::format("{}", fmt::join(failures, "; ")));

  ordered_json info;
  info["currentVersion"] = current_version;
  info["latestVersion"] = chosen->version;
  // The release is described even when it is not newer; this flag carries the decision.
  info["updateAvailable"] = compare_versions(chosen->version, current_version);
  info["notes"] = chosen->notes;
  info["artifactKind"] = chosen->artifact.kind;
  info["downloadUrl"] = chosen->artifact.url;
  info["sha256"] = chosen->artifact.sha256;
  info["signatureUrl"] = chosen->artifact.signature_url;
  return info;
}

}  // namespace buildloft::updater
