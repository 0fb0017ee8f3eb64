#include "norvex/sql/uri.hpp"
#include "norvex/base/text.hpp"

#include <algorithm>
#include <cctype>

#include "norvex/error.hpp"

namespace norvex::sql {
namespace {

using base::lower;

constexpr std::string_view kMask = "***";
constexpr std::string_view kDefaultOdbcDriver = "SQL Server";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query strings use form encoding: %XX and "+" for a blank.
std::string url_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

bool plausible_host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_' ||
         c == ':' || c == '[' || c == ']' || c == '%';
}

// A host, optionally ":port", as it may follow the credentials.
bool plausible_authority(std::string_view s) {
  return std::all_of(s.begin(), s.end(), plausible_host_char);
}

std::optional<Engine> engine_of(std::string_view scheme) {
  const std::string base = lower(scheme.substr(0, scheme.find('+')));
  if (base == "mysql" || base == "mariadb") return Engine::mysql;
  if (base == "postgresql" || base == "postgres") return Engine::postgresql;
  if (base == "mssql") return Engine::odbc;
  if (base == "sqlite") return Engine::sqlite;
  return std::nullopt;
}

[[noreturn]] void fail(const std::string& why) {
  throw DatabaseError("Invalid database URI: " + why);
}

}  // namespace

std::optional<std::string> ConnectionUri::parameter(std::string_view name) const {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::string mask_odbc_string(std::string_view cs) {
  std::string out;
  std::size_t pos = 0;
  while (pos < cs.size()) {
    std::size_t end = cs.find(';', pos);
    const std::size_t eq = cs.find('=', pos);
    if (eq != std::string_view::npos && (end == std::string_view::npos || eq < end)) {
      std::string key = lower(cs.substr(pos, eq - pos));
      key.erase(std::remove_if(key.begin(), key.end(),
                               [](unsigned char c) { return std::isspace(c) != 0; }),
                key.end());
      std::size_t value_end = end;
      // A braced value may hold ";": it runs to the closing "}" (doubled "}}" escapes one).
      std::size_t v = eq + 1;
      while (v < cs.size() && cs[v] == ' ') ++v;
      if (v < cs.size() && cs[v] == '{') {
        std::size_t k = v + 1;
        while (k < cs.size()) {
          if (cs[k] == '}') {
            if (k + 1 < cs.size() && cs[k + 1] == '}') {
              k += 2;
              continue;
            }
            break;
          }
          ++k;
        }
        value_end = cs.find(';', std::min(k, cs.size()));
      }
      if (key == "pwd" || key == "password") {
        out.append(cs.substr(pos, eq + 1 - pos));
        out.append(kMask);
      } else {
        out.append(
            cs.substr(pos, (value_end == std::string_view::npos ? cs.size() : value_end) - pos));
      }
      end = value_end;
    } else {
      out.append(cs.substr(pos, (end == std::string_view::npos ? cs.size() : end) - pos));
    }
    if (end == std::string_view::npos) break;
    out += ';';
    pos = end + 1;
  }
  return out;
}

std::string odbc_connection_string(const ConnectionUri& uri, std::string_view odbc_driver_env) {
  if (const auto raw = uri.parameter("odbc_connect")) return *raw;
  std::string driver = uri.parameter("driver").value_or(std::string(odbc_driver_env));
  if (driver.empty()) driver = std::string(kDefaultOdbcDriver);
  const std::string name = lower(driver);
  const bool sql_server = name.find("sql server") != std::string::npos ||
                          name.find("freetds") != std::string::npos ||
                          name.find("tds") != std::string::npos;
  // Braces let a value hold ";" and "="; a "}" inside is doubled.
  const auto braced = [](std::string_view value) {
    std::string out = "{";
    for (char c : value) {
      out += c;
      if (c == '}') out += '}';
    }
    return out + "}";
  };
  std::string out = "DRIVER=" + braced(driver) + ";SERVER=" + uri.host;
  if (uri.port) {
    out += (sql_server ? "," : ";PORT=") + std::to_string(*uri.port);
  }
  if (!uri.database.empty()) out += ";DATABASE=" + braced(uri.database);
  if (!uri.user.empty()) out += ";UID=" + braced(uri.user);
  if (uri.has_password) out += ";PWD=" + braced(uri.password);
  return out;
}

ConnectionUri parse_uri(std::string_view uri) {
  ConnectionUri out;
  const std::size_t sep = uri.find("://");
  if (sep == std::string_view::npos || sep == 0) {
    fail("expected scheme://user:password@host:port/database");
  }
  out.scheme = std::string(uri.substr(0, sep));
  const auto engine = engine_of(out.scheme);
  if (!engine) {
    fail("unknown scheme \"" + out.scheme +
         "\" (expected mysql+mysqlconnector, postgresql+psycopg2, mssql+pyodbc or sqlite)");
  }
  out.engine = *engine;
  const std::string_view rest = uri.substr(sep + 3);
  const std::size_t rest_offset = sep + 3;

  if (out.engine == Engine::sqlite) {
    // sqlite:///path: nothing between "//" and the third "/".
    std::string_view path = rest;
    if (path.empty()) {
      out.database = ":memory:";
    } else {
      if (path.front() != '/') fail("a SQLite URI has the form sqlite:///path");
      path.remove_prefix(1);
      const std::size_t q = path.find('?');
      if (q != std::string_view::npos) path = path.substr(0, q);
      // %XX stands for a byte of the path, so that a "?" in a file name can be written.
      std::string decoded;
      for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size() && hex_value(path[i + 1]) >= 0 &&
            hex_value(path[i + 2]) >= 0) {
          decoded += static_cast<char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2]));
          i += 2;
        } else {
          decoded += path[i];
        }
      }
      out.database = decoded.empty() ? ":memory:" : decoded;
    }
    out.masked = std::string(uri);
    return out;
  }

  // The credentials end at the last "@" that a plausible host follows; a "@" inside a
  // password is followed by more of the password (and then the real "@").
  std::size_t at = std::string_view::npos;
  for (std::size_t p = rest.rfind('@'); p != std::string_view::npos;
       p = p == 0 ? std::string_view::npos : rest.rfind('@', p - 1)) {
    const std::size_t end = rest.find_first_of("/?", p + 1);
    const std::string_view authority =
        rest.substr(p + 1, end == std::string_view::npos ? std::string_view::npos : end - p - 1);
    if (plausible_authority(authority)) {
      at = p;
      break;
    }
  }
  std::size_t host_start = 0;
  std::size_t password_start = std::string_view::npos, password_len = 0;
  if (at != std::string_view::npos) {
    const std::string_view credentials = rest.substr(0, at);
    const std::size_t colon = credentials.find(':');
    out.user = std::string(credentials.substr(0, colon));
    if (colon != std::string_view::npos) {
      out.has_password = true;
      out.password = std::string(credentials.substr(colon + 1));
      password_start = rest_offset + colon + 1;
      password_len = out.password.size();
    }
    host_start = at + 1;
  }
  std::string masked(uri);
  if (password_start != std::string_view::npos) {
    masked.replace(password_start, password_len, kMask);
  }

  const std::size_t host_end = rest.find_first_of("/?", host_start);
  std::string_view hostport =
      rest.substr(host_start, host_end == std::string_view::npos ? std::string_view::npos
                                                                 : host_end - host_start);
  std::string_view port_text;
  if (!hostport.empty() && hostport.front() == '[') {
    const std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) fail("unclosed \"[\" in the host");
    out.host = std::string(hostport.substr(1, close - 1));
    const std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') fail("unexpected text after the host");
      port_text = after.substr(1);
      if (port_text.empty()) fail("empty port");
    }
  } else {
    const std::size_t colon = hostport.rfind(':');
    out.host = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = hostport.substr(colon + 1);
      if (port_text.empty()) fail("empty port");
    }
  }
  if (!port_text.empty()) {
    const bool digits =
        port_text.size() <= 5 && std::all_of(port_text.begin(), port_text.end(),
                                             [](unsigned char c) { return std::isdigit(c) != 0; });
    const int port = digits ? std::stoi(std::string(port_text)) : 0;
    if (!digits || port < 1 || port > 65535) {
      fail("invalid port \"" + scrub(std::string(port_text), out.password) +
           "\" (expected a number from 1 to 65535)");
    }
    out.port = port;
  }

  std::string_view tail =
      host_end == std::string_view::npos ? std::string_view{} : rest.substr(host_end);
  if (!tail.empty() && tail.front() == '/') {
    const std::size_t q = tail.find('?');
    out.database = std::string(tail.substr(1, q == std::string_view::npos ? q : q - 1));
    tail = q == std::string_view::npos ? std::string_view{} : tail.substr(q);
  }
  if (!tail.empty() && tail.front() == '?') {
    std::string_view query = tail.substr(1);
    while (!query.empty()) {
      const std::size_t amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      const std::size_t eq = pair.find('=');
      if (!pair.empty()) {
        out.query.emplace_back(
            url_decode(pair.substr(0, eq)),
            eq == std::string_view::npos ? std::string{} : url_decode(pair.substr(eq + 1)));
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  // A raw ODBC string carries its own password: show it decoded and masked.
  if (const auto raw = out.parameter("odbc_connect")) {
    const std::size_t q = masked.find('?', masked.size() - tail.size());
    if (q != std::string::npos) {
      masked.resize(q);
      masked += "?odbc_connect=" + mask_odbc_string(*raw);
    }
  }
  out.masked = std::move(masked);
  return out;
}

std::string mask_uri(std::string_view uri) {
  try {
    return parse_uri(uri).masked;
  } catch (const Error&) {
    const std::size_t sep = uri.find("://");
    return sep == std::string_view::npos ? std::string(kMask)
                                         : std::string(uri.substr(0, sep + 3)) + std::string(kMask);
  }
}

}  // namespace norvex::sql
