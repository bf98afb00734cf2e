// Files of the local service: the multipart upload, file records, content,
// previews and version history, attachment sessions, the attachment edge
// (only when the service runs HTTPS) and the avatar.
#include <algorithm>
#include <cstdint>
#include <optional>

#include "client/base/crypto.h"
#include "client/base/time.h"
#include "testing/local_service/local_service_routes.h"
#include "testing/support/multipart_form.h"

namespace aq::testing::emulator {

namespace {

// Keeps uploaded files in memory as StoredFile entries, each holding its versions oldest first,
// and answers the routes that read or extend them. A file enters through the multipart upload,
// stored as "primary", or through the edge upload, stored as "tokyo", and the edge serves back the
// second kind alone. Both paths build the version with newVersion and describe it with record. The
// /v1 file handlers judge access by the calling user, while the edge handlers judge it by a
// session that sessionCreate issued earlier. Handlers take versions.back() without a check, so a
// file must get its first version in the request that creates it.
constexpr int64_t kMaxFileBytes = 104857600;
// 2 * 1024 * 1024, the "2 MiB" that avatarSet names in its refusal; a picture of exactly this size
// still passes.
constexpr int64_t kMaxAvatarBytes = 2097152;
// These two labels are stored with each version and reported as storage_location. edgeContent also
// compares against this one, so a version stored under the other label is a 404 on the edge.
constexpr const char* kEdgeStorage = "tokyo";
constexpr const char* kServiceStorage = "primary";

// Fills raw and contentType in place of a JSON body, for the routes that hand out file content.
Answer bytes(std::string body, std::string contentType = "application/octet-stream") {
  Answer a;
  a.raw = std::move(body);
  a.contentType = std::move(contentType);
  return a;
}

// Reads n bytes with the most significant first: 03 20 gives 0x0320, which is 800. There is no
// bounds check, so the caller must have proved that at + n lies within b, and n may not exceed 4.
// The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the higher
// bits.
uint32_t bigEndian(std::string_view b, std::size_t at, std::size_t n) {
  uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Width and height from a PNG, JPEG or GIF header, as the service's image
// probe reads them; nullopt for anything else.
std::optional<std::pair<int64_t, int64_t>> imageSize(std::string_view b) {
  // 24 bytes cover the signature (8), the chunk length (4), the chunk type at 12, the width at 16
  // and the height at 20, so both reads below stay inside the buffer.
  if (b.size() >= 24 && b.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8)) && b.substr(12, 4) == "IHDR") {
    return std::pair<int64_t, int64_t>(bigEndian(b, 16, 4), bigEndian(b, 20, 4));
  }
  if (b.size() >= 10 && (b.starts_with("GIF87a") || b.starts_with("GIF89a"))) {
    // GIF stores its sizes with the low byte first, the reverse of the other two formats: 40 01 is
    // 0x0140, or 320.
    auto le = [&](std::size_t at) { return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8); };
    return std::pair<int64_t, int64_t>(le(6), le(8));
  }
  // A JPEG has no size at a fixed place, so this walks the segments after the two-byte start
  // marker until one holds a frame header.
  if (b.starts_with(std::string_view("\xff\xd8", 2))) {
    std::size_t i = 2;
    // Four bytes must remain: two for the marker and two for the segment length read below.
    while (i + 4 <= b.size()) {
      if (static_cast<unsigned char>(b[i]) != 0xFF) return std::nullopt;
      auto marker = static_cast<unsigned char>(b[i + 1]);
      // Extra 0xFF bytes may pad the space before a marker. Stepping one byte at a time lands on
      // the last of them, which then introduces the real marker.
      if (marker == 0xFF) {
        ++i;
        continue;
      }
      std::size_t len = bigEndian(b, i + 2, 2);
      // C0 to CF are frame headers except for C4 (Huffman tables), C8 (reserved) and CC
      // (arithmetic coding conditioning). Without the exceptions, table data would be read as a
      // width and height.
      bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
      if (frame && i + 9 <= b.size()) {
        // The frame header puts height at offset 5 and width at offset 7, so the reads are swapped
        // to return width first, as the other formats do.
        return std::pair<int64_t, int64_t>(bigEndian(b, i + 7, 2), bigEndian(b, i + 5, 2));
      }
      // The length counts its own two bytes but not the marker's: a segment at 2 with length 16
      // puts the next one at 2 + 2 + 16 = 20. Even a length of 0 moves i forward by 2, so the loop
      // ends on damaged input.
      i += 2 + len;
    }
  }
  return std::nullopt;
}

// Accepts plain decimal digits for a number of at least 1; null, "", "0", "07" and "+5" all give
// nullopt. The limit of 18 digits keeps v below the int64_t maximum, which has 19, so the sum
// can't overflow.
std::optional<int64_t> positive(const std::string* text) {
  if (text == nullptr || text->empty() || text->size() > 18 || (*text)[0] == '0') return std::nullopt;
  int64_t v = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Outside a conversation the owner alone sees a file. Inside one, membership at the time of the
// request decides, and having uploaded the file gives no extra right.
bool visibleTo(ServiceState& st, const StoredFile& f, const User& u) {
  if (f.conversationId.empty()) return f.ownerId == u.id;
  Conversation* c = st.conversation(f.conversationId);
  return c != nullptr && c->hasMember(u.id);
}

// Makes no access check; callers compare the user or the session's conversation themselves. The
// pointer refers into st.files.files, so use it before another file is added.
StoredFile* findFile(ServiceState& st, std::string_view id) {
  for (auto& f : st.files.files) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

// Returns nullptr both for an unknown id and for a file the user may not see, so callers answer
// the same 404 and don't reveal that the file exists.
StoredFile* visibleFile(ServiceState& st, Call& c) {
  StoredFile* f = findFile(st, c.params[0]);
  return f != nullptr && visibleTo(st, *f, *c.user) ? f : nullptr;
}

// The version a request names with ?version=N, or the current one.
const FileVersion* chosenVersion(const StoredFile& f, Call& c, bool& badQuery) {
  // Two failures share the nullptr result, and badQuery tells them apart: true for a malformed
  // number, which callers refuse as invalid, and false for a version that doesn't exist, which
  // becomes a 404.
  badQuery = false;
  const std::string* v = c.q("version");
  if (v == nullptr) return &f.versions.back();
  auto n = positive(v);
  if (!n) {
    badQuery = true;
    return nullptr;
  }
  for (const auto& fv : f.versions) {
    if (fv.version == *n) return &fv;
  }
  return nullptr;
}

// Mixes two sources: id, conversation and parent belong to the file, the rest to the given
// version. A file's name can therefore change from one version to the next.
json::Value record(const StoredFile& f, const FileVersion& v) {
  json::Value r = object({{"id", f.id},
                          {"name", v.name},
                          {"version", v.version},
                          {"size", static_cast<long long>(v.bytes->size())},
                          {"sha256", v.sha256},
                          {"conversation_id", stringOrNull(f.conversationId)},
                          {"parent_id", stringOrNull(f.parentId)},
                          {"storage_location", v.storage},
                          {"uploaded_by", v.uploadedBy},
                          {"created_at", v.createdAt}});
  // The member is left out, not sent as null, for versions uploaded without a media kind.
  if (!v.media.isNull()) r.set("media", v.media);
  return r;
}

// Builds the version without appending it; the caller pushes it onto f.versions. The number
// follows the last one present, so a new file starts at 1 and a file at version 2 gets 3.
FileVersion newVersion(StoredFile& f, std::string name, std::string bytes, std::string storage, json::Value media,
                       const std::string& uploader) {
  FileVersion v;
  v.version = f.versions.empty() ? 1 : f.versions.back().version + 1;
  v.name = std::move(name);
  // The digest must be taken before the next statement moves the bytes away.
  v.sha256 = sha256Hex(bytes);
  v.bytes = std::make_shared<const std::string>(std::move(bytes));
  v.storage = std::move(storage);
  v.media = std::move(media);
  v.uploadedBy = uploader;
  v.createdAt = nowText();
  return v;
}

Answer fileList(ServiceState& st, Call& c) {
  const std::string* conv = c.q("conversation_id");
  const std::string* parent = c.q("parent_id");
  json::Value items = json::Value::array();
  for (const auto& f : st.files.files) {
    if (!visibleTo(st, f, *c.user)) continue;
    // An empty filter value counts as no filter, so ?conversation_id= lists everything the user
    // can see.
    if (conv && !conv->empty() && f.conversationId != *conv) continue;
    if (parent && !parent->empty() && f.parentId != *parent) continue;
    items.push(record(f, f.versions.back()));
  }
  return ok(object({{"items", items}}));
}

// Checks the form, the media and the access rights before it touches the store, so a refused
// upload leaves no file and no version behind.
Answer fileUpload(ServiceState& st, Call& c) {
  auto form = parseForm(c.req.header("Content-Type").value_or(""), c.req.body);
  if (!form) return invalid("a complete multipart form is required");
  std::map<std::string, std::string> fields;
  const FormPart* file = nullptr;
  for (const auto& p : *form) {
    if (p.name == "file" && p.fileName) {
      file = &p;
    } else if (!p.fileName) {
      // emplace keeps the first value of a repeated field, whereas for a repeated file part the
      // last one wins.
      fields.emplace(p.name, p.data);
    }
  }
  if (file == nullptr || file->fileName->empty()) return invalid("a file part with a file name is required");
  if (static_cast<int64_t>(file->data.size()) > kMaxFileBytes) return refuse(413, "file_too_large");
  // operator[] yields an empty string for an absent field, so a missing media_kind and an empty
  // one both mean a plain file.
  const std::string kind = fields["media_kind"];
  json::Value media;
  if (kind == "image") {
    auto size = imageSize(file->data);
    if (!size || size->first < 1 || size->second < 1) return refuse(400, "invalid_media", "not a PNG, JPEG or GIF image");
    media = object({{"kind", "image"}, {"width", size->first}, {"height", size->second}});
  } else if (kind == "video") {
    // Beyond this check the duration is at least 1: a 500-byte video gets 1 + 0 = 1 ms and one of
    // 2,500,000 bytes gets 2501 ms.
    if (file->data.empty()) return refuse(400, "invalid_media", "an empty video");
    // No transcoder here: a fixed frame and one millisecond per kilobyte.
    media = object({{"kind", "video"},
                    {"width", 1280},
                    {"height", 720},
                    {"duration_ms", static_cast<long long>(1 + file->data.size() / 1000)}});
  } else if (!kind.empty()) {
    return invalid("media_kind must be image or video");
  }

  // The reference stays good although later lookups may insert more keys, because inserting into a
  // std::map doesn't move its elements.
  const std::string& convId = fields["conversation_id"];
  if (!convId.empty()) {
    Conversation* conv = st.conversation(convId);
    if (!conv || !conv->hasMember(c.user->id)) return notFound();
  }
  StoredFile* target = nullptr;
  if (const std::string& fileId = fields["file_id"]; !fileId.empty()) {
    target = findFile(st, fileId);
    if (!target || !visibleTo(st, *target, *c.user)) return notFound();
    // A new version may omit conversation_id. If it names one, it must be the file's own, so a
    // private file can't be moved into a conversation this way.
    if (!convId.empty() && convId != target->conversationId) {
      return refuse(409, "conflict", "a new version stays in its file's conversation");
    }
  } else {
    StoredFile f;
    f.id = newHexID();
    f.conversationId = convId;
    f.parentId = fields["parent_id"];
    f.ownerId = c.user->id;
    st.files.files.push_back(std::move(f));
    // Taken after the push, since f has been moved from. The stored file has no version yet; the
    // step below adds it with no return in between.
    target = &st.files.files.back();
  }
  target->versions.push_back(
      newVersion(*target, *file->fileName, file->data, kServiceStorage, std::move(media), c.user->id));
  return ok(record(*target, target->versions.back()), 201);
}

Answer fileGet(ServiceState& st, Call& c) {
  StoredFile* f = visibleFile(st, c);
  return f ? ok(record(*f, f->versions.back())) : notFound();
}

// Serves two routes, with preview fixed when they are registered. Both pick the version the same
// way, so ?version=1 works for previews too.
Answer fileContent(ServiceState& st, Call& c, bool preview) {
  StoredFile* f = visibleFile(st, c);
  if (!f) return notFound();
  bool bad = false;
  const FileVersion* v = chosenVersion(*f, c, bad);
  if (bad) return invalid("version must be a positive integer");
  if (!v) return notFound();
  if (preview) {
    // Previews exist for media; this stand-in serves the original bytes.
    if (v->media.isNull()) return refuse(404, "preview_unavailable");
    return bytes(*v->bytes, "image/jpeg");
  }
  return bytes(*v->bytes);
}

// Describes one version without its bytes, including where it is stored. An absent variant is
// accepted and means the original.
Answer history(ServiceState& st, Call& c) {
  StoredFile* f = visibleFile(st, c);
  if (!f) return notFound();
  const std::string* variant = c.q("variant");
  if (variant && *variant != "original") return invalid("variant must be original");
  bool bad = false;
  const FileVersion* v = chosenVersion(*f, c, bad);
  if (bad) return invalid("version must be a positive integer");
  if (!v) return notFound();
  return ok(object({{"file_id", f->id},
                                   {"version", v->version},
                                   {"variant", "original"},
                                   {"storage_location", v->storage},
                                   {"size", static_cast<long long>(v->bytes->size())},
                                   {"sha256", v->sha256}}));
}

// Must match the "/edge" prefix of the registered edge routes, because clients build their edge
// addresses on this base.
std::string edgeBase(const ServiceState& st) { return st.url + "/edge"; }

Answer sessionCreate(ServiceState& st, Call& c) {
  // The edge is HTTPS only: a plain-HTTP service offers none.
  if (!st.url.starts_with("https://")) return notFound();
  const json::Value* conv = c.body.find("conversation_id");
  const json::Value* purpose = c.body.find("purpose");
  if (!conv || !conv->isString() || conv->asString().empty()) return invalid("conversation_id is required");
  // Any purpose other than the string "upload" is refused here, so further down the mere presence
  // of the member marks an upload session.
  if (purpose && !(purpose->isString() && purpose->asString() == "upload")) return invalid("purpose must be upload");
  Conversation* conversation = st.conversation(conv->asString());
  if (!conversation || !conversation->hasMember(c.user->id)) return notFound();
  EdgeSession s;
  s.token = "edge_" + newHexID();
  s.agentId = c.user->id;
  s.conversationId = conversation->id;
  s.upload = purpose != nullptr;
  // Fixed at creation, so a later change of sessionLife affects new sessions and not this one.
  s.expires = std::chrono::system_clock::now() + st.files.sessionLife;
  st.files.sessions.push_back(s);
  return ok(
      object({{"base_url", edgeBase(st)},
              {"token", s.token},
              {"expires_at", formatRFC3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(s.expires))},
              {"conversation_id", s.conversationId},
              {"min_bytes", static_cast<long long>(st.files.edgeMinBytes)},
              {"purpose", s.upload ? "upload" : "download"}}),
      201);
}

// The unexpired session whose token the request carries.
const EdgeSession* edgeCaller(ServiceState& st, Call& c) {
  auto auth = c.req.header("Authorization");
  if (!auth || !auth->starts_with("Bearer ")) return nullptr;
  // 7 is the length of "Bearer " with its space.
  std::string token = auth->substr(7);
  auto now = std::chrono::system_clock::now();
  for (const auto& s : st.files.sessions) {
    if (s.token == token && s.expires > now) return &s;
  }
  return nullptr;
}

// Takes the file as the raw request body and its name from the query. Conversation and owner come
// from the session, so the request can't choose them.
Answer edgeUpload(ServiceState& st, Call& c) {
  const EdgeSession* s = edgeCaller(st, c);
  if (!s || !s->upload) return refuse(401, "unauthorized");
  const std::string* name = c.q("name");
  if (!name || name->empty()) return invalid("name is required");
  if (c.req.body.empty()) return invalid("an empty file");
  if (static_cast<int64_t>(c.req.body.size()) > kMaxFileBytes) return refuse(413, "file_too_large");
  StoredFile f;
  f.id = newHexID();
  f.conversationId = s->conversationId;
  f.ownerId = s->agentId;
  // The null media means these files have no preview: fileContent answers preview_unavailable for
  // them.
  f.versions.push_back(newVersion(f, *name, c.req.body, kEdgeStorage, json::Value(), s->agentId));
  st.files.files.push_back(std::move(f));
  const StoredFile& stored = st.files.files.back();
  return ok(record(stored, stored.versions.back()), 201);
}

// Accepts upload and download sessions alike, limited to files of the session's conversation. The
// version must be named; there is no fallback to the current one.
Answer edgeContent(ServiceState& st, Call& c) {
  const EdgeSession* s = edgeCaller(st, c);
  if (!s) return refuse(401, "unauthorized");
  StoredFile* f = findFile(st, c.params[0]);
  if (!f || f->conversationId != s->conversationId) return notFound();
  auto n = positive(c.q("version"));
  if (!n) return invalid("version is required");
  for (const auto& v : f->versions) {
    if (v.version == *n && v.storage == kEdgeStorage) return bytes(*v.bytes);
  }
  return notFound();
}

Answer avatarSet(ServiceState& st, Call& c) {
  auto form = parseForm(c.req.header("Content-Type").value_or(""), c.req.body);
  const FormPart* file = nullptr;
  // A form that can't be parsed skips the loop and gets the same answer as a form without a file
  // part.
  for (std::size_t i = 0; form && i < form->size(); ++i) {
    if ((*form)[i].name == "file" && (*form)[i].fileName) file = &(*form)[i];
  }
  if (!file) return invalid("a multipart form with a file part is required");
  if (file->data.empty() || static_cast<int64_t>(file->data.size()) > kMaxAvatarBytes) {
    return refuse(400, "invalid_avatar", "1 byte to 2 MiB");
  }
  bool png = file->data.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8));
  bool jpeg = file->data.starts_with(std::string_view("\xff\xd8\xff", 3));
  if (!png && !jpeg) return refuse(400, "invalid_avatar", "PNG or JPEG only");
  // The digest prefix ties the address to the content: the same picture gives the same URL, a
  // different one a new URL. The picture's bytes are not kept.
  c.user->avatarURL = "/avatars/" + c.user->id + "/" + sha256Hex(file->data).substr(0, 16) + (png ? ".png" : ".jpg");
  return ok(object({{"user", st.userJSON(*c.user)}}));
}

// POST /_emulator/edge {min_bytes?, session_seconds?}
Answer ctlEdge(ServiceState& st, Call& c) {
  // Both settings are optional, so an empty object changes nothing and reads the current values.
  // The minimum is passed on to clients in new sessions; edgeUpload itself doesn't enforce it.
  if (const json::Value* m = c.body.find("min_bytes")) {
    auto n = m->asInt64();
    if (!n || *n < 0) return invalid("min_bytes must be a nonnegative integer");
    st.files.edgeMinBytes = *n;
  }
  if (const json::Value* life = c.body.find("session_seconds")) {
    auto n = life->asInt64();
    if (!n || *n < 1) return invalid("session_seconds must be a positive integer");
    st.files.sessionLife = std::chrono::seconds(*n);
  }
  return ok(object({{"min_bytes", static_cast<long long>(st.files.edgeMinBytes)},
                                   {"session_seconds", static_cast<long long>(st.files.sessionLife.count())}}));
}

}  // namespace

// The edge handlers use the session token and never c.user, unlike the /v1 handlers here.
void addFileRoutes(const AddRoute& add) {
  using std::placeholders::_1;
  using std::placeholders::_2;
  add("GET", "/v1/files", fileList);
  add("POST", "/v1/files", fileUpload);
  add("GET", "/v1/files/{id}", fileGet);
  // fileContent takes a third argument that a route handler doesn't have, so bind fixes it: false
  // for content, true for preview.
  add("GET", "/v1/files/{id}/content", std::bind(fileContent, _1, _2, false));
  add("GET", "/v1/files/{id}/preview", std::bind(fileContent, _1, _2, true));
  add("GET", "/v1/history/files/{id}", history);
  add("POST", "/v1/attachment-sessions", sessionCreate);
  add("POST", "/v1/me/avatar", avatarSet);
  add("POST", "/edge/upload", edgeUpload);
  add("GET", "/edge/files/{id}/content", edgeContent);
  add("POST", "/_emulator/edge", ctlEdge);
}

}  // namespace aq::testing::emulator
