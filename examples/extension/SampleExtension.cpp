// The Household sample extension: a small settings pane that lists the members of a
// household. It speaks the hosting protocol (platform/extensions/README.md) on
// descriptor 3, one JSON object per line, and exits when the host closes the connection.
//
// As a hosted pane it reports what it was started with as a milestone ("init ..."), hands
// over its settings object, begins hosting, reports its title, its titlebar (a subtitle
// and one symbol and label per member) and its root page. Revealing an element pushes a
// page for it and registers an undo action; undo and pop go back to the root. A few
// element keys stand for things a pane does on the user's behalf, so that the demo can
// show them:
//   "cmd:goback"                     asks the host to go back
//   "cmd:switch:<pane>[?<text>]"     switches to another pane, optionally with a key
//   "cmd:subpane:<extension>:<scene>" shows a scene as a subpane (its answer is signalled)
//   "cmd:subtitle"                   sends a styled subtitle
//   "cmd:paths"                      asks for its pages in the history (signalled back)
//   "cmd:end"                        ends the hosting
//   "cmd:fail:<code>"                ends the hosting with an error of that code
//   "cmd:crash"                      dies at once
// As a service it answers availability (available), its sidebar items and sections; as
// an accessory scene it reports that it is ready.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

constexpr int kHostFD = 3;
// The version of the hosting protocol this extension speaks.
constexpr int kProtocolVersion = 1;
const char* kMilestonePrefix = "init";

void send(const json& message) {
  std::string line = message.dump() + "\n";
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(kHostFD, p, left);
    if (n <= 0) _exit(0);  // the host is gone
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string textOr(const json& object, const char* key, const char* fallback) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

json members() {
  return json::array({
      {{"uuid", "member-ana"},
       {"name", "Ana"},
       {"subtext", "Organizer"},
       {"iconTypeIdentifier", "com.velmora.household-member"}},
      {{"uuid", "member-ben"},
       {"name", "Ben"},
       {"subtext", "Member"},
       {"iconTypeIdentifier", "com.velmora.household-member"},
       {"badgeCount", 1}},
  });
}

json page(const std::vector<std::string>& path, const std::string& title) {
  return {{"type", "navigationStackDidChange"},
          {"token", {{"path", path}, {"title", title}, {"hasPushedContent", path.size() > 1}}}};
}

class HostedPane {
 public:
  void open(const json& parameters) {
    auto describe = [&](const char* key) {
      auto it = parameters.find(key);
      if (it == parameters.end() || it->is_null()) return std::string("nil");
      return it->is_string() ? it->get<std::string>() : it->dump();
    };
    send({{"type", "signalMilestone"},
          {"milestone", std::string(kMilestonePrefix) + " item=" + describe("itemIdentifier") +
                            " anchor=" + describe("anchor") + " role=" + describe("role") +
                            " path=" + describe("navigationPath")}});
    send({{"type", "ready"},
          {"protocolVersion", kProtocolVersion},
          {"settingsObject", true},
          {"responds",
           {"popNavigationStack", "revealElement", "handleOpenParameter", "openDocument", "setNavigationPath",
            "undoLast"}}});
    send({{"type", "didBeginHosting"}});
    send({{"type", "navigationTitleDidChange"}, {"title", "Household"}});
    send({{"type", "updateTitlebar"},
          {"config",
           {{"title", "Household"},
            {"subtitle", "2 members"},
            {"imageSymbols", {"person.fill", "person"}},
            {"imageLabels", {" Ana", " Ben"}}}}});
    send(page({"home"}, "Household"));
  }

  void handle(const json& m) {
    const std::string type = textOr(m, "type", "");
    if (type == "revealElement") {
      reveal(textOr(m, "key", ""));
    } else if (type == "popNavigationStack" || type == "undoLast") {
      send(page({"home"}, "Household"));
    } else if (type == "setNavigationPath") {
      std::vector<std::string> path;
      if (m.contains("path") && m["path"].is_array())
        for (const json& c : m["path"])
          if (c.is_string()) path.push_back(c.get<std::string>());
      send(page(path, path.empty() ? "Household" : path.back()));
    } else if (type == "openDocument") {
      send({{"type", "signalMilestone"}, {"milestone", "openDocument " + textOr(m, "url", "")}});
    } else if (type == "handleOpenParameter") {
      int64_t code = 0;
      if (m.contains("descriptor") && m["descriptor"].is_object() &&
          m["descriptor"].contains("descriptorType") && m["descriptor"]["descriptorType"].is_number_integer())
        code = m["descriptor"]["descriptorType"].get<int64_t>();
      send({{"type", "signalMilestone"}, {"milestone", "handleOpenParameter " + std::to_string(code)}});
    } else if (type == "displaySceneResult") {
      bool shown = m.contains("result") && m["result"].is_boolean() && m["result"].get<bool>();
      send({{"type", "signalMilestone"},
            {"milestone", std::string("subpane ") + (shown ? "shown" : "refused")}});
    } else if (type == "navigationPaths") {
      send({{"type", "signalMilestone"},
            {"milestone", "paths " + (m.contains("paths") ? m["paths"].dump() : "[]")}});
    }
  }

 private:
  void reveal(const std::string& key) {
    const std::string cmd = "cmd:";
    if (key.rfind(cmd, 0) != 0) {
      send(page({"home", key}, key));
      send({{"type", "registerUndoAction"},
            {"label", "Show " + key},
            {"uuid", "undo-" + key},
            {"urlString", ""}});
      return;
    }
    std::string action = key.substr(cmd.size());
    if (action == "goback") {
      send({{"type", "switchTo"}, {"target", "cmd_goback"}});
    } else if (action.rfind("switch:", 0) == 0) {
      std::string target = action.substr(7);
      json m = {{"type", "switchTo"}};
      if (auto q = target.find('?'); q != std::string::npos) {
        m["arguments"] = target.substr(q + 1);
        target.resize(q);
      }
      m["target"] = target;
      send(m);
    } else if (action.rfind("subpane:", 0) == 0) {
      std::string rest = action.substr(8);
      auto colon = rest.rfind(':');
      if (colon == std::string::npos) return;
      send({{"type", "displayScene"},
            {"id", ++nextID_},
            {"extension", rest.substr(0, colon)},
            {"scene", rest.substr(colon + 1)},
            {"title", nullptr}});
    } else if (action == "subtitle") {
      send({{"type", "navigationSubtitleDidChange"},
            {"subtitle",
             {{{"text", "Shared with "}}, {{"text", "2"}, {"weight", "bold"}}, {{"symbol", "person.2"}}}}});
    } else if (action == "paths") {
      send({{"type", "requestNavigationPaths"}, {"id", ++nextID_}});
    } else if (action == "end") {
      send({{"type", "didEndHosting"}, {"error", nullptr}});
      _exit(0);
    } else if (action.rfind("fail:", 0) == 0) {
      int code = std::atoi(action.substr(5).c_str());
      send({{"type", "didEndHosting"},
            {"error",
             {{"domain", "YpAddonryErrorDomain"},
              {"code", code},
              {"description", "The household could not be loaded."}}}});
      _exit(0);
    } else if (action == "crash") {
      _exit(3);
    }
  }

  int64_t nextID_ = 0;
};

void serve(const json& m, std::optional<std::string>& session, HostedPane& pane) {
  const std::string type = textOr(m, "type", "");
  if (type == "open") {
    session = textOr(m, "session", "");
    if (*session == "hosting") {
      pane.open(m.contains("parameters") ? m["parameters"] : json::object());
    } else if (*session == "accessory") {
      send({{"type", "accessoryReady"}, {"protocolVersion", kProtocolVersion}, {"ready", true}});
    }
    return;
  }
  if (!session) return;
  if (*session == "hosting") {
    pane.handle(m);
  } else if (*session == "service") {
    json id = m.contains("id") ? m["id"] : json(nullptr);
    if (type == "isAvailable") {
      send({{"type", "availability"}, {"id", id}, {"value", 1}});
    } else if (type == "getSidebarItems") {
      send({{"type", "sidebarItems"}, {"id", id}, {"items", members()}});
    } else if (type == "getSidebarSections") {
      send({{"type", "sidebarSections"},
            {"id", id},
            {"sections", {{{"label", "Members"}, {"content", members()}}}}});
    } else if (type == "openURL") {
      std::fprintf(stderr, "household: asked to open %s\n", textOr(m, "url", "").c_str());
    }
  } else if (*session == "accessory" && type == "accessoryUpdate") {
    std::fprintf(stderr, "household: accessory data %s\n",
                 m.contains("data") ? m["data"].dump().c_str() : "null");
  }
}

}  // namespace

int main() {
  std::optional<std::string> session;
  HostedPane pane;
  std::string pending;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(kHostFD, buffer, sizeof buffer);
    if (n <= 0) return 0;  // the host closed the connection
    pending.append(buffer, static_cast<size_t>(n));
    size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      json m = json::parse(line, nullptr, false);
      if (m.is_object()) serve(m, session, pane);
    }
  }
}
