// Built-in handling of requests that the event handler declines: OPTIONS,
// the proxy refusal, and the file server, listings and WebDAV below
// "document_root" when it is set. Also the access filter and the access log.
//
// Every name served or changed must lie under its root once links are
// resolved; the write verbs stay off until the embedding code allows them.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <inttypes.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "net/websocket/http_server_internal.h"

namespace http_internal {

namespace {

// A file goes out in pieces of this size, one per poll round while the send
// buffer is below kFileSendBufferLimit.
constexpr size_t kFilePiece = 8192;
// Compared before a piece is added, so from exactly 16384 bytes the buffer can still grow by one
// piece, to 24576.
constexpr size_t kFileSendBufferLimit = 16384;
// Highest index at which a "/" of a PUT path may stand, and so the longest directory prefix that
// is created. Shorter prefixes have been made by the time a longer one fails.
constexpr size_t kMaxPutPrefix = 8191;

struct MimeEntry {
  const char* extension;
  const char* type;
};
// Searched from the top by suffix; the first match wins. The leading dot keeps one extension from
// matching the tail of another: "a.shtml" ends in "html" but not in ".html".
constexpr MimeEntry kMimeTypes[] = {
    {".html", "text/html"},
    {".htm", "text/html"},
    {".shtm", "text/html"},
    {".shtml", "text/html"},
    {".css", "text/css"},
    {".js", "application/x-javascript"},
    {".ico", "image/x-icon"},
    {".gif", "image/gif"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain"},
    {".torrent", "application/x-bittorrent"},
    {".wav", "audio/x-wav"},
    {".mp3", "audio/x-mp3"},
    {".mid", "audio/mid"},
    {".m3u", "audio/x-mpegurl"},
    {".ogg", "application/ogg"},
    {".ram", "audio/x-pn-realaudio"},
    {".xml", "text/xml"},
    {".json", "application/json"},
    {".xslt", "application/xml"},
    {".xsl", "application/xml"},
    {".ra", "audio/x-pn-realaudio"},
    {".doc", "application/msword"},
    {".exe", "application/octet-stream"},
    {".zip", "application/x-zip-compressed"},
    {".xls", "application/excel"},
    {".tgz", "application/x-tar-gz"},
    {".tar", "application/x-tar"},
    {".gz", "application/x-gunzip"},
    {".arj", "application/x-arj-compressed"},
    {".rar", "application/x-rar-compressed"},
    {".rtf", "application/rtf"},
    {".pdf", "application/pdf"},
    {".swf", "application/x-shockwave-flash"},
    {".mpg", "video/mpeg"},
    {".webm", "video/webm"},
    {".mpeg", "video/mpeg"},
    {".mov", "video/quicktime"},
    {".mp4", "video/mp4"},
    {".m4v", "video/x-m4v"},
    {".asf", "video/x-ms-asf"},
    {".avi", "video/x-msvideo"},
    {".bmp", "image/bmp"},
    {".ttf", "application/x-font-ttf"},
};

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         EqualsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

// Calls `visit(name, value)` for each "name=value" entry of a comma list
// until it returns true.
template <class Visit>
void ForEachEntry(const char* list, Visit visit) {
  // A null list counts as an empty one.
  if (!list) return;
  std::string_view rest(list);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    // The remainder is cut off before the entry is looked at, so the `continue` below still moves
    // on. In ".a=x/y,bad,.b=z" the middle entry has no "=" and is skipped, while the other two are
    // visited.
    rest = comma == std::string_view::npos ? std::string_view()
                                           : rest.substr(comma + 1);
    size_t equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    if (visit(entry.substr(0, equals), entry.substr(equals + 1))) return;
  }
}

// Configured types are tried before the built-in table and so can override it. A configured entry
// with an empty type ends the configured search but counts as not found, and the table decides.
std::string MimeType(const HttpServer* server, std::string_view path) {
  std::string found;
  ForEachEntry(OptionValue(server, kExtraMimeTypes),
               [&](std::string_view extension, std::string_view type) {
                 if (!EndsWithNoCase(path, extension)) return false;
                 found = std::string(type);
                 return true;
               });
  if (!found.empty()) return found;
  for (const MimeEntry& entry : kMimeTypes)
    if (EndsWithNoCase(path, entry.extension)) return entry.type;
  return "text/plain";
}

// Decodes each character and refuses overlong forms, surrogates and codes above 0x10FFFF, so a
// character has only one accepted byte form. The bytes C0 AF, for example, decode to 0x2F, the
// code of "/", which is below the two-byte minimum of 0x80 and fails.
bool IsValidUtf8(std::string_view text) {
  static constexpr uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
  size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    size_t extra;
    if (byte < 0x80)
      extra = 0;
    else if ((byte >> 5) == 6)
      extra = 1;
    else if ((byte >> 4) == 14)
      extra = 2;
    else if ((byte >> 3) == 30)
      extra = 3;
    else
      return false;
    // The lead byte and its `extra` followers must all be there: with 2 bytes left and `extra` 2
    // the character is cut short.
    if (text.size() - i <= extra) return false;
    // Keeps the payload bits and the zero bit that ends the length prefix: E2 with `extra` 2 is
    // masked by 0x1F and gives 0x02.
    uint32_t code = byte & (0x7F >> extra);
    for (size_t k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if (code < kMinimum[extra] || code > 0x10FFFF ||
        (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// The name as the file system sees it: only a trailing "/" goes.
std::string SystemPath(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Follows links, so `info` describes the target, and a link that leads nowhere counts as missing.
// A name that is not valid UTF-8 fails without asking the file system.
bool StatPath(const std::string& path, struct stat* info) {
  return IsValidUtf8(path) && ::stat(SystemPath(path).c_str(), info) == 0;
}

// The resolved form of `path`, or of its nearest existing parent for a
// name that does not exist yet.
std::string ResolveNearest(std::string path) {
  path = SystemPath(path);
  for (;;) {
    // Given a null buffer, realpath allocates the result, which has to be freed once it is copied.
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
      std::string result(resolved);
      ::free(resolved);
      return result;
    }
    // Drops one component per round, whatever made realpath fail. For "/srv/a/b/c" with only
    // "/srv/a" present, the third try succeeds. A relative name with no "/" left gives an empty
    // string, which InsideRoot takes as a refusal.
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

// Both names are resolved before they are compared, so a link below the root that leads elsewhere
// is judged by its target. For a name that does not exist yet, its nearest existing parent is
// judged. The test for "/" behind the prefix keeps "/srv/www2" from passing as part of "/srv/www".
bool InsideRoot(const std::string& root, const std::string& path) {
  std::string resolved_root = ResolveNearest(root);
  std::string resolved = ResolveNearest(path);
  if (resolved_root.empty() || resolved.empty()) return false;
  // "/" already ends in the separator. The test below would look for another one at index 1 and
  // refuse "/srv".
  if (resolved_root == "/") return true;
  return resolved == resolved_root ||
         (resolved.size() > resolved_root.size() &&
          resolved.compare(0, resolved_root.size(), resolved_root) == 0 &&
          resolved[resolved_root.size()] == '/');
}

// MatchPattern gives -1 for no match and 0 for a match of nothing, so a file is hidden only when
// at least one character matched. Names ending in ".htpasswd" are hidden whatever the option says.
bool IsHidden(const HttpServer* server, std::string_view path) {
  if (MatchPattern("**.htpasswd$", path) > 0) return true;
  const char* patterns = OptionValue(server, kHideFilesPatterns);
  return patterns && MatchPattern(patterns, path) > 0;
}

// The text names GMT, hence gmtime_r here, whereas the listing and the access log use local time.
std::string HttpDate(time_t t) {
  char text[64];
  struct tm parts;
  ::gmtime_r(&t, &parts);
  std::strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

// Reads the date forms that clients send in If-Modified-Since; -1 if none.
time_t ParseDate(const char* text) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr",
                                            "May", "Jun", "Jul", "Aug",
                                            "Sep", "Oct", "Nov", "Dec"};
  char month_text[4] = {};
  int day, year, hour, minute, second;
  // A form counts only if all six fields are filled. The forms are "06/Nov/1994 08:49:37", the
  // same with blanks, then with a weekday in front as in "Sun, 06 Nov 1994 08:49:37", and last
  // with dashes. The weekday is read by %*3s, which stores nothing and is not counted.
  if (std::sscanf(text, "%d/%3s/%d %d:%d:%d", &day, month_text, &year, &hour,
                  &minute, &second) != 6 &&
      std::sscanf(text, "%d %3s %d %d:%d:%d", &day, month_text, &year, &hour,
                  &minute, &second) != 6 &&
      std::sscanf(text, "%*3s, %d %3s %d %d:%d:%d", &day, month_text, &year,
                  &hour, &minute, &second) != 6 &&
      std::sscanf(text, "%d-%3s-%d %d:%d:%d", &day, month_text, &year, &hour,
                  &minute, &second) != 6) {
    return -1;
  }
  int month = -1;
  for (int i = 0; i < 12; ++i)
    if (std::strcmp(month_text, kMonths[i]) == 0) month = i;
  // Month names must match in case. The year limit also turns away two-digit years such as 94, and
  // keeps ordinary results apart from the -1 that means no date.
  if (month < 0 || year <= 1970) return -1;
  struct tm parts = {};
  parts.tm_year = year - 1900;
  parts.tm_mon = month;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // Reads the fields as UTC, where mktime would shift them by the server's time zone.
  return ::timegm(&parts);
}

// Made of the modification time in hex and the size, quotes included, so a change of either gives
// a new tag: time 255 and size 10 give "ff.10". ServeFile compares If-None-Match with the whole
// text, so an unchanged file must keep producing the same one.
std::string EntityTag(const struct stat& info) {
  char text[64];
  std::snprintf(text, sizeof(text), "\"%lx.%" PRId64 "\"",
                static_cast<unsigned long>(info.st_mtime),
                static_cast<int64_t>(info.st_size));
  return text;
}

// The double quote is escaped too, so the result fits inside a double-quoted attribute as well as
// in running text. The single quote is left alone, so it must not go into a single-quoted
// attribute.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  for (char ch : text) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

// "/" is escaped, so a name stays one path segment. Other bytes are written one by one: a blank
// becomes "%20", and the two UTF-8 bytes C3 A9 become "%c3%a9".
std::string UrlEncode(std::string_view text) {
  std::string out;
  for (char ch : text) {
    auto byte = static_cast<unsigned char>(ch);
    // strchr also finds the terminating zero of its list, so without the separate test a zero byte
    // would go out unescaped.
    if (std::isalnum(byte) ||
        (ch != '\0' && std::strchr("._-$,;~()", ch) != nullptr)) {
      out += ch;
    } else {
      char escape[4];
      std::snprintf(escape, sizeof(escape), "%%%02x", byte);
      out += escape;
    }
  }
  return out;
}

// Writes the length in hex, the data and the line ends of one chunk. Empty data has to be dropped,
// because a chunk of length zero marks the end of the whole body.
void SendChunk(ConnectionState* c, std::string_view data) {
  if (data.empty()) return;
  SendF(c, "%zX\r\n", data.size());
  Send(c, data);
  Send(c, "\r\n");
}

// `info` is filled by stat, which follows links, so a link to a directory counts as a directory.
struct DirectoryEntry {
  std::string name;
  struct stat info;
  bool is_directory() const { return S_ISDIR(info.st_mode); }
};

// A directory that cannot be opened gives an empty list, just like an empty one. Hidden names and
// entries whose stat fails, such as dangling links, are left out. The order is whatever readdir
// yields, so a caller that needs one has to sort.
std::vector<DirectoryEntry> ReadDirectory(const HttpServer* server,
                                          const std::string& path) {
  std::vector<DirectoryEntry> entries;
  DIR* dir = ::opendir(SystemPath(path).c_str());
  if (!dir) return entries;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string full = SystemPath(path) + "/" + name;
    if (IsHidden(server, full)) continue;
    DirectoryEntry item{name, {}};
    if (::stat(full.c_str(), &item.info) != 0) continue;
    entries.push_back(std::move(item));
  }
  ::closedir(dir);
  return entries;
}

// Steps by powers of 1024: 1023 bytes print as "1023", 1536 as "1.5k" and 1048576 as "1.0M".
std::string SizeText(const struct stat& info) {
  if (S_ISDIR(info.st_mode)) return "[DIRECTORY]";
  char text[32];
  double size = static_cast<double>(info.st_size);
  if (info.st_size < 1024)
    std::snprintf(text, sizeof(text), "%d", static_cast<int>(info.st_size));
  else if (info.st_size < 1024 * 1024)
    std::snprintf(text, sizeof(text), "%.1fk", size / 1024.0);
  else if (info.st_size < 1024 * 1024 * 1024)
    std::snprintf(text, sizeof(text), "%.1fM", size / 1048576.0);
  else
    std::snprintf(text, sizeof(text), "%.1fG", size / 1073741824.0);
  return text;
}

void SendDirectoryListing(ConnectionState* c, const std::string& path) {
  std::vector<DirectoryEntry> entries = ReadDirectory(c->server, path);
  char key = 'n';
  bool descending = false;
  // The first letter picks the column (n, d or s) and a "d" behind it reverses the order: "?sd"
  // puts the largest file first. With a single letter the second read hits the terminator and
  // means ascending. An unknown column leaves all comparisons equal, so only the grouping of
  // directories remains.
  if (c->query_string && c->query_string[0]) {
    key = c->query_string[0];
    descending = c->query_string[1] == 'd';
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const DirectoryEntry& a, const DirectoryEntry& b) {
                     // Decided without looking at `descending`, so directories stay ahead of files
                     // in both directions.
                     if (a.is_directory() != b.is_directory())
                       return a.is_directory();
                     int order = 0;
                     if (key == 'n')
                       order = a.name.compare(b.name);
                     else if (key == 'd')
                       order = a.info.st_mtime < b.info.st_mtime   ? -1
                               : a.info.st_mtime > b.info.st_mtime ? 1
                                                                   : 0;
                     else if (key == 's')
                       order = a.info.st_size < b.info.st_size   ? -1
                               : a.info.st_size > b.info.st_size ? 1
                                                                 : 0;
                     // Equal entries give false either way, as the strict ordering that
                     // std::stable_sort needs; simply negating the ascending result would break
                     // that.
                     return descending ? order > 0 : order < 0;
                   });

  c->status_code = 200;
  c->socket->flags |= kChunkedReply;
  Send(c,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
       "Content-Type: text/html; charset=utf-8\r\n\r\n");
  // The column links ask for the opposite of the direction now shown.
  char link = descending ? 'a' : 'd';
  std::string title = HtmlEscape(c->uri);
  std::string page;
  char buffer[1024];
  std::snprintf(buffer, sizeof(buffer),
                "<html><head><title>Index of %s</title><style>th "
                "{text-align: left;}</style></head><body><h1>Index of "
                "%s</h1><pre><table cellpadding=\"0\"><tr><th><a "
                "href=\"?n%c\">Name</a></th><th><a "
                "href=\"?d%c\">Modified</a></th><th><a "
                "href=\"?s%c\">Size</a></th></tr><tr><td "
                "colspan=\"3\"><hr></td></tr>",
                title.c_str(), title.c_str(), link, link, link);
  page = buffer;
  for (const DirectoryEntry& entry : entries) {
    char modified[64];
    struct tm parts;
    time_t mtime = entry.info.st_mtime;
    ::localtime_r(&mtime, &parts);
    std::strftime(modified, sizeof(modified), "%d-%b-%Y %H:%M", &parts);
    const char* slash = entry.is_directory() ? "/" : "";
    page += "<tr><td><a href=\"" + UrlEncode(entry.name) + slash + "\">" +
            HtmlEscape(entry.name) + slash + "</a></td><td>&nbsp;" + modified +
            "</td><td>&nbsp;&nbsp;" + SizeText(entry.info) + "</td></tr>\n";
  }
  page += "</table></body></html>";
  SendChunk(c, page);
  // The zero-length chunk ends the body; no Content-Length was announced.
  Send(c, "0\r\n\r\n");
  CloseEndpoint(c);
}

void ServeFile(ConnectionState* c, const std::string& path,
               const struct stat& info) {
  // Script files are not run here, and the 501 keeps their source from going out as plain text.
  if (MatchPattern("**.cgi$|**.pl$|**.php$", path) > 0)
    return SendError(c, 501, nullptr);
  std::string tag = EntityTag(info);
  const char* none_match = HttpGetHeader(c, "If-None-Match");
  const char* modified_since = HttpGetHeader(c, "If-Modified-Since");
  time_t since = modified_since ? ParseDate(modified_since) : -1;
  // Either condition alone is enough for 304. A missing or unreadable date is -1 and is passed
  // over; a date equal to the file's own time counts as unchanged.
  if ((none_match && EqualsNoCase(none_match, tag)) ||
      (since != -1 && since >= info.st_mtime)) {
    return SendError(c, 304, nullptr);
  }

  int64_t size = info.st_size;
  int64_t start = 0;
  int64_t length = size;
  std::string content_range;
  c->status_code = 200;
  if (const char* range = HttpGetHeader(c, "Range")) {
    long long first = 0, last = -1;
    int fields = std::sscanf(range, "bytes=%lld-%lld", &first, &last);
    // For a 1000-byte file "bytes=200-299" gives 100 bytes. "bytes=900-" fills one field only, so
    // `last` becomes 999 and again 100 bytes go out. A text that fills neither field is ignored,
    // and the whole file is sent with 200.
    if (fields >= 1) {
      if (fields == 1 || last >= size) last = size - 1;
      // An empty file has no valid first byte, so a range that was read for it ends in 416.
      if (first < 0 || first >= size || first > last) {
        c->status_code = 416;
        SendF(c,
              "HTTP/1.1 416 Requested Range Not Satisfiable\r\n"
              "Content-Range: bytes */%" PRId64 "\r\nContent-Length: 0\r\n\r\n",
              size);
        return CloseEndpoint(c);
      }
      start = first;
      length = last - first + 1;
      c->status_code = 206;
      char text[128];
      std::snprintf(text, sizeof(text),
                    "Content-Range: bytes %lld-%lld/%" PRId64 "\r\n", first,
                    last, size);
      content_range = text;
    }
  }
  int fd = ::open(SystemPath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd == -1) return SendError(c, 404, nullptr);
  // The offset is set once here; SendFilePiece just reads on from wherever the descriptor stands.
  if (start > 0 && ::lseek(fd, start, SEEK_SET) != start) {
    ::close(fd);
    return SendError(c, 500, nullptr);
  }
  // The descriptor now lives in the connection state, where SendFilePiece finds it. `remaining`
  // counts the bytes still to send and has to start out equal to the Content-Length announced
  // below.
  c->fd = fd;
  c->endpoint = Endpoint::kFile;
  c->remaining = static_cast<uint64_t>(length);
  const char* keep_alive = KeepAlive(c) ? "keep-alive" : "close";
  std::string mime = MimeType(c->server, path);
  SendF(c,
        "HTTP/1.1 %d %s\r\nDate: %s\r\nLast-Modified: %s\r\nEtag: %s\r\n"
        "Content-Type: %s\r\nContent-Length: %" PRId64
        "\r\nConnection: %s\r\nAccept-Ranges: bytes\r\n%s\r\n",
        c->status_code, StatusReason(c->status_code),
        HttpDate(::time(nullptr)).c_str(), HttpDate(info.st_mtime).c_str(),
        tag.c_str(), mime.c_str(), length, keep_alive, content_range.c_str());
  // HEAD gets the same header, real length included, but no body.
  if (std::strcmp(c->request_method, "HEAD") == 0) return CloseEndpoint(c);
  SendFilePiece(c);
}

// A missing name and a hidden one get the same 404, before the root is checked, so the reply does
// not tell them apart. A directory is redirected, answered by an index file or listed, in that
// order; anything else goes to ServeFile.
void HandleFileRequest(ConnectionState* c, const std::string& path,
                       const std::string& root) {
  struct stat info;
  if (!StatPath(path, &info) || IsHidden(c->server, path))
    return SendError(c, 404, nullptr);
  if (!InsideRoot(root, path)) return SendError(c, 403, nullptr);
  if (S_ISDIR(info.st_mode)) {
    std::string_view uri(c->uri);
    // Without the final "/" a browser would resolve relative links in the page against the parent
    // directory, so "/docs" is sent on to "/docs/".
    if (uri.empty() || uri.back() != '/') {
      c->status_code = 301;
      SendF(c, "HTTP/1.1 301 Moved Permanently\r\nLocation: %s/\r\n\r\n",
            c->uri);
      return CloseEndpoint(c);
    }
    bool served = false;
    std::string_view names(OptionValue(c->server, kIndexFiles)
                               ? OptionValue(c->server, kIndexFiles)
                               : "");
    // The names are tried in the configured order, and the first one that is a regular, visible
    // file under the root is served. The checks are repeated for each candidate because the file
    // may be a link leading out of a directory that itself passed.
    while (!names.empty() && !served) {
      size_t comma = names.find(',');
      std::string name(names.substr(0, comma));
      names = comma == std::string_view::npos ? std::string_view()
                                              : names.substr(comma + 1);
      std::string candidate = SystemPath(path) + "/" + name;
      struct stat index_info;
      if (!name.empty() && StatPath(candidate, &index_info) &&
          S_ISREG(index_info.st_mode) && !IsHidden(c->server, candidate) &&
          InsideRoot(root, candidate)) {
        served = true;
        ServeFile(c, candidate, index_info);
      }
    }
    if (served) return;
    const char* listing = OptionValue(c->server, kEnableDirectoryListing);
    if (listing && EqualsNoCase(listing, "yes"))
      return SendDirectoryListing(c, path);
    return SendError(c, 403, nullptr);
  }
  ServeFile(c, path, info);
}

// The href is escaped because a file name may hold "&" or "<", which would break the XML.
void PropfindEntry(ConnectionState* c, const std::string& href,
                   const struct stat& info) {
  SendF(c,
        "<d:response><d:href>%s</d:href><d:propstat><d:prop><d:resourcetype>"
        "%s</d:resourcetype><d:getcontentlength>%" PRId64
        "</d:getcontentlength><d:getlastmodified>%s</d:getlastmodified>"
        "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
        "</d:response>\n",
        HtmlEscape(href).c_str(),
        S_ISDIR(info.st_mode) ? "<d:collection/>" : "",
        static_cast<int64_t>(info.st_size), HttpDate(info.st_mtime).c_str());
}

void HandlePropfind(ConnectionState* c, const std::string& path) {
  struct stat info;
  if (!StatPath(path, &info)) {
    c->status_code = 404;
    Send(c, "HTTP/1.1 404 Not Found\r\n\r\n");
    return CloseEndpoint(c);
  }
  const char* listing = OptionValue(c->server, kEnableDirectoryListing);
  bool listings = listing && EqualsNoCase(listing, "yes");
  // Without listings a directory is refused even for depth 0, while a single file is still
  // described.
  if (S_ISDIR(info.st_mode) && !listings) {
    c->status_code = 403;
    Send(c, "HTTP/1.1 403 Directory Listing Denied\r\n\r\n");
    return CloseEndpoint(c);
  }
  c->status_code = 207;
  Send(c,
       "HTTP/1.1 207 Multi-Status\r\nConnection: close\r\nContent-Type: "
       "text/xml; charset=utf-8\r\n\r\n<?xml version=\"1.0\" "
       "encoding=\"utf-8\"?><d:multistatus xmlns:d='DAV:'>\n");
  PropfindEntry(c, c->uri, info);
  const char* depth = HttpGetHeader(c, "Depth");
  // Only "0" limits the reply to the item itself. Any other depth, or none, adds the direct
  // children and nothing below them.
  if (S_ISDIR(info.st_mode) && !(depth && std::strcmp(depth, "0") == 0)) {
    std::string base(c->uri);
    if (base.empty() || base.back() != '/') base += '/';
    for (const DirectoryEntry& entry : ReadDirectory(c->server, path))
      PropfindEntry(c, base + entry.name, entry.info);
  }
  Send(c, "</d:multistatus>");
  CloseEndpoint(c);
}

// Callback of the nftw walk. A non-zero result stops the walk and is returned by nftw, which
// HandleDelete answers with 423; what was removed up to then stays removed. ::remove takes files
// and emptied directories alike.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path);
}

void HandleDelete(ConnectionState* c, const std::string& path,
                  const std::string& root) {
  struct stat info;
  // lstat looks at the name itself, so a link takes the unlink branch below and its target stays
  // untouched.
  if (!IsValidUtf8(path) || ::lstat(SystemPath(path).c_str(), &info) != 0)
    return SendError(c, 404, nullptr);
  // Compared in resolved form, so the root is refused under another spelling too, as is a link
  // that leads to it.
  if (ResolveNearest(path) == ResolveNearest(root))
    return SendError(c, 403, nullptr);
  if (S_ISDIR(info.st_mode)) {
    // Depth first, never following links out of the tree.
    if (::nftw(SystemPath(path).c_str(), RemoveEntry, 16,
               FTW_DEPTH | FTW_PHYS) != 0) {
      return SendError(c, 423, nullptr);
    }
  } else if (::unlink(SystemPath(path).c_str()) != 0) {
    return SendError(c, 423, nullptr);
  }
  SendError(c, 204, nullptr);
}

void HandleMkcol(ConnectionState* c, const std::string& path) {
  // A body sent with MKCOL is not interpreted, so it is turned down before anything is created.
  if (c->body_length > 0) return SendError(c, 415, nullptr);
  if (::mkdir(SystemPath(path).c_str(), 0755) == 0)
    return SendError(c, 201, nullptr);
  int code = 500;
  // errno still comes from the mkdir above, so no other call may slip in between. A missing parent
  // gives 409, since MKCOL, unlike PUT, does not create parents.
  switch (errno) {
    case EEXIST:
      code = 405;
      break;
    case EACCES:
    case EPERM:
      code = 403;
      break;
    case ENOENT:
    case ENOTDIR:
      code = 409;
      break;
  }
  SendError(c, code, nullptr);
}

void HandlePut(ConnectionState* c, const std::string& path) {
  struct stat info;
  // Has to be asked before the file is opened with O_CREAT; afterwards a new file would look like
  // an old one and report 200 instead of 201.
  int status = StatPath(path, &info) ? 200 : 201;
  // Every missing directory of the path first.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (slash > kMaxPutPrefix) {
      return SendError(c, 500, "put_dir: File name too long");
    }
    // For "/srv/a/b.txt" the prefixes are "/srv" and "/srv/a". One that exists already fails with
    // EEXIST and is passed over.
    std::string prefix = path.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      std::string detail = "put_dir: " + std::string(std::strerror(errno));
      return SendError(c, 500, detail.c_str());
    }
  }
  // A path ending in "/" asks for a directory only, and the loop has just made it, since the final
  // slash closes a prefix too.
  if (!path.empty() && path.back() == '/') {
    c->status_code = status;
    SendF(c, "HTTP/1.1 %d OK\r\n\r\n", status);
    return CloseEndpoint(c);
  }
  // The end of the upload is found by counting `remaining` down from the body length, so the
  // client has to announce one.
  if (!HttpGetHeader(c, "Content-Length")) return SendError(c, 411, nullptr);
  // With O_NOFOLLOW the open fails when the last component is a link, so an upload does not write
  // through it.
  int fd = ::open(path.c_str(),
                  O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd == -1) {
    std::string detail = "open(" + path + "): " + std::strerror(errno);
    return SendError(c, 500, detail.c_str());
  }
  c->remaining = c->body_length;
  if (const char* range = HttpGetHeader(c, "Content-Range")) {
    long long first = 0, last = 0;
    if (std::sscanf(range, "bytes=%lld-%lld", &first, &last) == 2) {
      if (first < 0 || last < 0 ||
          (last <= first && static_cast<uint64_t>(first) > c->body_length)) {
        ::close(fd);
        return SendError(c, 416, nullptr);
      }
      status = 206;
      ::lseek(fd, first, SEEK_SET);
      c->remaining = last > first ? static_cast<uint64_t>(last - first + 1)
                                  : c->body_length - first;
      // Keeps the upload from waiting for more than the body holds: "bytes=0-99" with a body of 40
      // bytes leaves 40.
      c->remaining = std::min<uint64_t>(c->remaining, c->body_length);
    }
  }
  c->fd = fd;
  c->endpoint = Endpoint::kUpload;
  c->status_code = status;
  SendF(c, "HTTP/1.1 %d OK\r\nContent-Length: 0\r\n\r\n", status);
  // Part of the body may already be in the receive buffer, and this stores it. With an empty body
  // the call ends the endpoint at once.
  WriteUpload(c);
}

// The name for a URI: root + URI, or an "url_rewrites" pattern's value plus
// the rest of the URI. Empty without a root.
std::string MapUri(ConnectionState* c, std::string* root) {
  const HttpServer* server = c->server;
  const char* document_root = OptionValue(server, kDocumentRoot);
  *root = document_root ? document_root : "";
  std::string_view uri(c->uri);
  std::string host;
  if (const char* header = HttpGetHeader(c, "Host")) {
    host = header;
    host = host.substr(0, host.find(':'));
  }
  std::string path;
  // First pass: an "@host=directory" entry changes the root for requests whose Host header,
  // without its port, names that host. Returning false visits the whole list, so the last matching
  // entry wins. It has to run before `path` is put together from the root.
  ForEachEntry(OptionValue(server, kUrlRewrites),
               [&](std::string_view name, std::string_view value) {
                 if (name.size() > 1 && name[0] == '@' &&
                     EqualsNoCase(name.substr(1), host)) {
                   *root = std::string(value);
                 }
                 return false;
               });
  if (!root->empty()) path = *root + std::string(uri);
  // Second pass: the first matching pattern replaces root and path together. With
  // "/img=/data/pics" the URI "/img/a.png" matches 4 characters and becomes "/data/pics/a.png",
  // and the later root checks use "/data/pics".
  ForEachEntry(OptionValue(server, kUrlRewrites),
               [&](std::string_view name, std::string_view value) {
                 if (name.empty() || name[0] == '@') return false;
                 int matched = MatchPattern(name, uri);
                 if (matched <= 0) return false;
                 *root = std::string(value);
                 path = *root + std::string(uri.substr(matched));
                 return true;
               });
  return path;
}

// Matches one alternative from the start of `text` and reports how many characters it used; text
// may be left over unless the pattern has "$". "?" takes one character, "*" a run without "/" and
// "**" a run of anything, while other characters compare without case. `matched` is written only
// on success.
bool MatchAlternative(std::string_view pattern, std::string_view text,
                      size_t* matched) {
  size_t p = 0, t = 0;
  while (p < pattern.size()) {
    char ch = pattern[p];
    if (ch == '$') {
      if (t != text.size()) return false;
      *matched = t;
      return true;
    }
    if (ch == '?') {
      if (t >= text.size()) return false;
      ++p;
      ++t;
      continue;
    }
    if (ch == '*') {
      bool any = p + 1 < pattern.size() && pattern[p + 1] == '*';
      std::string_view rest = pattern.substr(p + (any ? 2 : 1));
      // The most the wildcard could take; the loop below tries every length from there down to 0.
      // For "*.js" on "a.js.js" the run is 7, and lengths 7, 6 and 5 fail before 4 leaves ".js"
      // for the rest of the pattern.
      size_t run = 0;
      while (t + run < text.size() && (any || text[t + run] != '/')) ++run;
      // Longest run first.
      for (size_t take = run + 1; take-- > 0;) {
        size_t sub = 0;
        if (MatchAlternative(rest, text.substr(t + take), &sub)) {
          *matched = t + take + sub;
          return true;
        }
      }
      return false;
    }
    if (t >= text.size() ||
        std::tolower(static_cast<unsigned char>(ch)) !=
            std::tolower(static_cast<unsigned char>(text[t]))) {
      return false;
    }
    ++p;
    ++t;
  }
  *matched = t;
  return true;
}

// Forwards the request to the host its URI names and relays both ways.
void StartProxy(ConnectionState* c) {
  char scheme[10] = {};
  char host[500] = {};
  unsigned short port = 80;
  int consumed = 0;
  if (std::sscanf(c->uri, "%499[^: ]:%hu%n", host, &port, &consumed) != 2 &&
      std::sscanf(c->uri, "%9[a-z]://%499[^: ]:%hu%n", scheme, host, &port,
                  &consumed) != 3 &&
      (port = 80, std::sscanf(c->uri, "%9[a-z]://%499[^/ ]%n", scheme, host,
                              &consumed) != 2)) {
    c->socket->flags |= kCloseNow;
    return;
  }
  if (!StartProxyConnection(c, host, port)) {
    c->socket->flags |= kCloseNow;
    return;
  }
  c->endpoint = Endpoint::kProxy;
  HttpSocket* upstream = c->socket->peer;
  if (std::strcmp(c->request_method, "CONNECT") == 0) {
    // For CONNECT nothing of the request itself goes upstream; the client gets its 200, and bytes
    // are then relayed as they come.
    c->status_code = 200;
    Send(c, "HTTP/1.1 200 OK\r\n\r\n");
  } else {
    std::string request = std::string(c->request_method) + " ";
    std::string_view path(c->uri + consumed);
    request += path.empty() ? "/" : std::string(path);
    if (c->query_string) request += std::string("?") + c->query_string;
    request += std::string(" HTTP/") + c->http_version + "\r\n";
    // The client's Connection header is dropped because "Connection: close" is added below, and
    // two of them could contradict each other.
    for (int i = 0; i < c->header_count; ++i) {
      if (EqualsNoCase(c->headers[i].name, "Connection")) continue;
      request +=
          std::string(c->headers[i].name) + ": " + c->headers[i].value + "\r\n";
    }
    request += "Connection: close\r\n\r\n";
    upstream->send_buffer.Append(request);
  }
  // Bytes that arrived behind the header, such as the start of a body, must follow the request in
  // order. They are consumed here so that they do not go out twice.
  ByteBuffer& input = c->socket->receive_buffer;
  upstream->send_buffer.Append(input.data(), input.size());
  input.Consume(input.size());
}

}  // namespace

// Tries the alternatives between "|" from left to right and returns the length used by the first
// that matches, not the longest: "/a|/ab" on "/abc" gives 2. No match is -1 and a match of nothing
// is 0, which is why the callers here test for more than 0.
int MatchPattern(std::string_view pattern, std::string_view text) {
  while (true) {
    size_t bar = pattern.find('|');
    size_t matched = 0;
    if (MatchAlternative(pattern.substr(0, bar), text, &matched))
      return static_cast<int>(matched);
    if (bar == std::string_view::npos) return -1;
    pattern.remove_prefix(bar + 1);
  }
}

// Picks the handler by method and URI. Proxy requests and OPTIONS are answered before the URI is
// mapped, since neither needs a file name. Methods without a branch of their own end up in
// HandleFileRequest, just like GET.
void HandleBuiltIn(ConnectionState* c) {
  // The handler declined: the built-in handling picks its own endpoint.
  c->endpoint = Endpoint::kNone;
  std::string_view method(c->request_method);
  std::string_view uri(c->uri);
  if (method == "CONNECT" || StartsWithNoCase(uri, "http")) {
    const char* proxy = OptionValue(c->server, kEnableProxy);
    if (!proxy || std::strcmp(proxy, "yes") != 0)
      return SendError(c, 405, nullptr);
    return StartProxy(c);
  }
  if (method == "OPTIONS") {
    c->status_code = 200;
    Send(c,
         "HTTP/1.1 200 OK\r\nAllow: GET, POST, HEAD, CONNECT, PUT, DELETE, "
         "OPTIONS, PROPFIND, MKCOL\r\nDAV: 1\r\n\r\n");
    return CloseEndpoint(c);
  }
  std::string root;
  std::string path = MapUri(c, &root);
  // The path is empty when neither a root nor a rewrite applies, so nothing is served from disk
  // until one is configured.
  if (path.empty() || IsHidden(c->server, path))
    return SendError(c, 404, nullptr);

  bool write = method == "PUT" || method == "DELETE" || method == "MKCOL";
  if (write && !WriteMethodsEnabled(c->server))
    return SendError(c, 405, nullptr);
  if (method == "PROPFIND" || write) {
    if (!IsValidUtf8(path)) return SendError(c, 404, nullptr);
    // HandleFileRequest makes this check itself, after finding that the name exists. Here it has
    // to come first, because PUT and MKCOL name things that may not exist yet and are judged by
    // their nearest parent.
    if (!InsideRoot(root, path)) return SendError(c, 403, nullptr);
    if (method == "PROPFIND") return HandlePropfind(c, path);
    if (method == "DELETE") return HandleDelete(c, path, root);
    if (method == "MKCOL") return HandleMkcol(c, path);
    return HandlePut(c, path);
  }
  HandleFileRequest(c, path, root);
}

void SendFilePiece(ConnectionState* c) {
  // While the client is slow to take the data nothing is read; a later call goes on from the same
  // file position.
  if (c->fd == -1 || c->socket->send_buffer.size() > kFileSendBufferLimit)
    return;
  char piece[kFilePiece];
  size_t want =
      static_cast<size_t>(std::min<uint64_t>(c->remaining, sizeof(piece)));
  // With nothing left to send `n` is 0 without a read, so an empty file goes straight to
  // CloseEndpoint and is not taken for one that shrank.
  ssize_t n = want ? ::read(c->fd, piece, want) : 0;
  if (n > 0) {
    Send(c, std::string_view(piece, n));
    c->remaining -= n;
  }
  // A file that shrank while it was being sent ends the connection; the
  // announced length can no longer be met.
  if (n <= 0 && c->remaining > 0) c->socket->flags |= kCloseAfterSending;
  if (n <= 0 || c->remaining == 0) CloseEndpoint(c);
}

void WriteUpload(ConnectionState* c) {
  // No more than `remaining` is taken from the buffer, so bytes of a following request stay there.
  ByteBuffer& input = c->socket->receive_buffer;
  size_t take =
      static_cast<size_t>(std::min<uint64_t>(c->remaining, input.size()));
  if (take > 0) {
    if (::write(c->fd, input.data(), take) != static_cast<ssize_t>(take))
      c->socket->flags |= kCloseAfterSending;
    // Consumed even after a failed or short write, so the count still reaches 0 and the endpoint
    // ends; the flag then closes the connection.
    input.Consume(take);
    c->remaining -= take;
  }
  if (c->remaining == 0) CloseEndpoint(c);
}

void WriteAccessLog(ConnectionState* c) {
  const char* file_name = OptionValue(c->server, kAccessLogFile);
  // Opened anew for each request, so the log can be moved away at any time and the next request
  // starts a fresh file. The "e" keeps the descriptor from being inherited by programs started
  // with exec.
  FILE* file = file_name ? std::fopen(file_name, "ae") : nullptr;
  if (!file) return;
  std::string user = "-";
  if (const char* authorization = HttpGetHeader(c, "Authorization")) {
    // Finds the user in a Digest header: in username="joe", realm=... the nine characters of the
    // key and the quote are skipped, and "joe" runs up to the next quote or comma. Without that
    // field the log shows "-".
    const char* field = std::strstr(authorization, "username=");
    if (field) {
      field += 9;
      if (*field == '"') ++field;
      user.assign(field, std::strcspn(field, "\","));
    }
  }
  char when[64];
  time_t now = ::time(nullptr);
  struct tm parts;
  ::localtime_r(&now, &parts);
  std::strftime(when, sizeof(when), "%d/%b/%Y:%H:%M:%S %z", &parts);
  std::fprintf(file, "%s - %s [%s] \"%s %s%s%s HTTP/%s\" %d 0", c->remote_ip,
               user.c_str(), when, c->request_method ? c->request_method : "",
               c->uri ? c->uri : "", c->query_string ? "?" : "",
               c->query_string ? c->query_string : "",
               c->http_version ? c->http_version : "", c->status_code);
  // An absent header is written as "-", so each line keeps both columns.
  for (const char* header : {"Referer", "User-Agent"}) {
    if (const char* value = HttpGetHeader(c, header))
      std::fprintf(file, " \"%s\"", value);
    else
      std::fprintf(file, " -");
  }
  std::fprintf(file, "\n");
  std::fclose(file);
}

int CheckAccessControlList(std::string_view list, uint32_t address) {
  int allowed = -1;  // no entry matched yet
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view()
                                           : list.substr(comma + 1);
    if (entry.empty() || (entry[0] != '+' && entry[0] != '-')) return -1;
    int a, b, c, d, mask = 32, consumed = 0;
    const char* text = entry.c_str() + 1;
    if (std::sscanf(text, "%d.%d.%d.%d/%d%n", &a, &b, &c, &d, &mask,
                    &consumed) != 5) {
      // Without "/bits" the entry stands for a single address.
      mask = 32;
      if (std::sscanf(text, "%d.%d.%d.%d%n", &a, &b, &c, &d, &consumed) != 4)
        return -1;
    }
    if (a < 0 || a > 255 || b < 0 || b > 255 || c < 0 || c > 255 || d < 0 ||
        d > 255 || mask < 0 || mask > 32) {
      return -1;
    }
    uint32_t network = (uint32_t(a) << 24) | (uint32_t(b) << 16) |
                       (uint32_t(c) << 8) | uint32_t(d);
    // 8 bits give 0xFF000000. Zero needs its own case because shifting a 32-bit value by 32 is
    // undefined.
    uint32_t bits = mask == 0 ? 0 : ~uint32_t{0} << (32 - mask);
    if ((address & bits) == (network & bits)) allowed = entry[0] == '+';
  }
  return allowed == 1 ? 1 : 0;
}

}  // namespace http_internal
