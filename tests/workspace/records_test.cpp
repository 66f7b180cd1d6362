/*
 * Checks how workspace records are read from JSON, written back and normalised. The reading table
 * mostly edits one good workspace and sends each case through both from_json and from_text, which
 * must give the same record or the same refusal. The later tests cover the roles, lists, where one
 * bad record refuses the whole text, and the filling of pane folders. They work on values alone,
 * so no file is involved.
 */
#include "workspace/records.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using namespace buildloft;
using workspace::PaneRole;
using workspace::WorkspaceDefinition;

namespace {

json pane_json() {
  return json::parse(R"({"id":"p1","role":"shell","title":"Shell","cwd":"/w","startupCommand":"ls",
                         "isMain":true,"sizeWeight":0.5})");
}

json workspace_json() {
  return {{"id", "w1"},
          {"name", "Web"},
          {"rootPath", "/w"},
          {"preset", "custom"},
          {"layout", {{"direction", "horizontal"}, {"panes", json::array({pane_json()})}}},
          {"quorlenix", {{"debugMode", false}, {"autoApprove", false}, {"autoSave", true}, {"cliPath", nullptr}}},
          {"updatedAt", "1700000000000"}};
}

// The workspace with the value at `pointer` replaced, or removed when `value` is absent.
json edited(const std::string& pointer, std::optional<json> value) {
  json w = workspace_json();
  const json::json_pointer p(pointer);
  // No value removes the key, while nullptr arrives as a JSON null and stays as the key's value,
  // so missing and null are separate cases. Removal goes by key, so the parent has to be an
  // object.
  if (value)
    w[p] = *value;
  else
    w[p.parent_pointer()].erase(p.back());
  return w;
}

// "ok " + the written value at `pointer`, or "error " + the refusal.
std::string show(const Result<WorkspaceDefinition>& r, const std::string& pointer) {
  if (!r) return "error " + r.error();
  // An empty pointer names the whole document. ordered_json keeps the fields in the order written,
  // so the expected texts below check that order too.
  return "ok " + r->to_json()[ordered_json::json_pointer(pointer)].dump();
}

}  // namespace

TEST(WorkspaceRecords, ReadingRules) {
  const std::string pane = "/layout/panes/0";
  // The refusal prints 1e39 in full: a 1, 39 zeros and .0.
  const std::string huge = "1" + std::string(39, '0') + ".0";
  struct Case {
    std::string what;
    json input;
    std::string pointer;  // what to show of the record read
    std::string expected;
  };
  // Weights are held as 32-bit floats but written in the shortest form that reads back to the same
  // float: 0.62 stays 0.62 instead of 0.6200000047683716, and the largest float gives
  // 3.4028235e+38. 1e39 lies beyond that and is refused instead of becoming infinity. A missing
  // startupCommand is null and a missing preset is agentDev, while a missing role refuses the
  // record.
  const std::vector<Case> cases = {
      {"preset missing", edited("/preset", std::nullopt), "/preset", R"(ok "agentDev")"},
      {"preset kept", workspace_json(), "/preset", R"(ok "custom")"},
      {"role missing", edited(pane + "/role", std::nullopt), "", "error missing field `role`"},
      {"role with a capital", edited(pane + "/role", "Shell"), "",
       "error unknown variant `Shell`, expected one of `mainAgent`, `dev`, `shell`, `git`, `logs`, `bridge`, "
       "`custom`"},
      {"role a number", edited(pane + "/role", 1), "", "error invalid type: integer `1`, expected string or map"},
      {"role mainAgent", edited(pane + "/role", "mainAgent"), pane + "/role", R"(ok "mainAgent")"},
      {"startupCommand missing", edited(pane + "/startupCommand", std::nullopt), pane + "/startupCommand", "ok null"},
      {"startupCommand null", edited(pane + "/startupCommand", nullptr), pane + "/startupCommand", "ok null"},
      {"sizeWeight integer", edited(pane + "/sizeWeight", 1), pane + "/sizeWeight", "ok 1.0"},
      {"sizeWeight 0.62", edited(pane + "/sizeWeight", 0.62), pane + "/sizeWeight", "ok 0.62"},
      {"sizeWeight largest float", edited(pane + "/sizeWeight", std::numeric_limits<float>::max()),
       pane + "/sizeWeight", "ok 3.4028235e+38"},
      {"sizeWeight beyond float", edited(pane + "/sizeWeight", 1e39), "",
       "error invalid value: floating point `" + huge + "`, expected a finite f32"},
      {"sizeWeight below float", edited(pane + "/sizeWeight", -1e39), "",
       "error invalid value: floating point `-" + huge + "`, expected a finite f32"},
      {"sizeWeight text", edited(pane + "/sizeWeight", "1"), "", R"(error invalid type: string "1", expected f32)"},
      {"updatedAt a number", edited("/updatedAt", 1700000000000), "",
       "error invalid type: integer `1700000000000`, expected a string"},
      {"name null", edited("/name", nullptr), "", "error invalid type: null, expected a string"},
      {"isMain a text", edited(pane + "/isMain", "true"), "", R"(error invalid type: string "true", expected a boolean)"},
      {"layout missing", edited("/layout", std::nullopt), "", "error missing field `layout`"},
      {"panes missing", edited("/layout/panes", std::nullopt), "", "error missing field `panes`"},
      {"no panes", edited("/layout/panes", json::array()), "/layout/panes", "ok []"},
      {"quorlenix refused", edited("/quorlenix/autoSave", std::nullopt), "", "error missing field `autoSave`"},
      {"rootPath kept as sent", edited("/rootPath", "  /w/ "), "/rootPath", R"(ok "  /w/ ")"},
      {"unknown keys anywhere",
       [] {
         // One unknown key goes into each of the workspace, the layout and the pane; the record
         // written back carries none of them.
         json w = workspace_json();
         w["x"] = {{"y", 1}};
         w["layout"]["q"] = nullptr;
         w["layout"]["panes"][0]["z"] = json::array({1});
         return w;
       }(),
       "",
       R"(ok {"id":"w1","name":"Web","rootPath":"/w","preset":"custom","layout":{"direction":"horizontal","panes":[)"
       R"({"id":"p1","role":"shell","title":"Shell","cwd":"/w","startupCommand":"ls","isMain":true,"sizeWeight":0.5}]},)"
       R"("quorlenix":{"debugMode":false,"autoApprove":false,"autoSave":true,"cliPath":null},)"
       R"("updatedAt":"1700000000000"})"},
      {"a pane as an array",
       edited(pane, json::parse(R"(["p1","git","Git","/w",null,false,2])")), pane,
       R"(ok {"id":"p1","role":"git","title":"Git","cwd":"/w","startupCommand":null,"isMain":false,"sizeWeight":2.0})"},
      {"a whole workspace as arrays",
       json::parse(R"(["w2","N","/r","agentDev",["vertical",[["p","dev","T","",null,false,1]]],
                       [true,false,true,null],"5"])"),
       "", R"(ok {"id":"w2","name":"N","rootPath":"/r","preset":"agentDev","layout":{"direction":"vertical","panes":[)"
           R"({"id":"p","role":"dev","title":"T","cwd":"","startupCommand":null,"isMain":false,"sizeWeight":1.0}]},)"
           R"("quorlenix":{"debugMode":true,"autoApprove":false,"autoSave":true,"cliPath":null},"updatedAt":"5"})"},
      // preset takes its default; layout is the first refused.
      {"a short array", json::parse(R"(["w2","N","/r"])"), "",
       "error invalid length 4, expected struct WorkspaceDefinition with 7 elements"},
      {"not a record", 5, "", "error invalid type: integer `5`, expected struct WorkspaceDefinition"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(WorkspaceDefinition::from_json(c.input), c.pointer), c.expected) << c.what << " (value)";
    // The text reader has to reach the same words as the value reader, so a message changed in one
    // must be changed in the other.
    EXPECT_EQ(show(WorkspaceDefinition::from_text(c.input.dump()), c.pointer), c.expected) << c.what << " (text)";
  }
}

TEST(WorkspaceRecords, AllSevenRolesInOrder) {
  // The enumerators' numbers have to follow this list: mainAgent is 0 and custom is 6.
  const char* names[] = {"mainAgent", "dev", "shell", "git", "logs", "bridge", "custom"};
  for (int i = 0; i < 7; ++i) {
    auto w = WorkspaceDefinition::from_json(edited("/layout/panes/0/role", names[i]));
    ASSERT_TRUE(w) << names[i];
    EXPECT_EQ(static_cast<int>(w->layout.panes[0].role), i);
    EXPECT_EQ(w->to_json()["layout"]["panes"][0]["role"], names[i]);
  }
}

TEST(WorkspaceRecords, ListsAndFileText) {
  const std::string good = workspace_json().dump();
  const std::string bad_pane = edited("/layout/panes/0/role", "Shell").dump();
  // The good workspace before the bad one is not returned in part: the answer is the refusal
  // alone.
  EXPECT_EQ(workspace::workspaces_from_text("[" + good + "," + bad_pane + "]").error(),
            "unknown variant `Shell`, expected one of `mainAgent`, `dev`, `shell`, `git`, `logs`, `bridge`, `custom`");
  // A json value holds a key once, so a repeat can only be caught while reading the text. This
  // record lacks its other fields as well, yet the repeat is what is reported.
  EXPECT_EQ(workspace::workspaces_from_text(R"([{"id":"a","id":"b"}])").error(), "duplicate field `id`");
  // Cuts off the closing brace and adds a second layout that is complete in itself, so only the
  // repeat can be at fault.
  EXPECT_EQ(workspace::workspaces_from_text(
                "[" + good.substr(0, good.size() - 1) + R"(,"layout":{"direction":"x","panes":[]}})" + "]")
                .error(),
            "duplicate field `layout`");
  EXPECT_EQ(workspace::workspaces_from_text("{}").error(), "invalid type: map, expected a sequence");
  // A byte-order mark is not skipped, even before an otherwise valid empty list.
  EXPECT_FALSE(workspace::workspaces_from_text("\xEF\xBB\xBF[]"));

  auto list = workspace::workspaces_from_text("[" + good + "]");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(workspace::workspaces_to_text(*list), R"([
  {
    "id": "w1",
    "name": "Web",
    "rootPath": "/w",
    "preset": "custom",
    "layout": {
      "direction": "horizontal",
      "panes": [
        {
          "id": "p1",
          "role": "shell",
          "title": "Shell",
          "cwd": "/w",
          "startupCommand": "ls",
          "isMain": true,
          "sizeWeight": 0.5
        }
      ]
    },
    "quorlenix": {
      "debugMode": false,
      "autoApprove": false,
      "autoSave": true,
      "cliPath": null
    },
    "updatedAt": "1700000000000"
  }
])");
  EXPECT_EQ(workspace::workspaces_from_text(workspace::workspaces_to_text(*list)), *list);
  (*list)[0].layout.panes.clear();
  EXPECT_NE(workspace::workspaces_to_text(*list).find(R"("panes": [])"), std::string::npos);
  EXPECT_EQ(workspace::workspaces_to_text({}), "[]");
}

TEST(WorkspaceRecords, Normalization) {
  struct Case {
    std::string root;
    std::string cwd;
    std::string expected_cwd;
  };
  // A cwd that is empty or a single dot once trimmed takes the trimmed root, so " . " under "
  // /srv/app " becomes /srv/app. "./" is not a single dot and stays. A root that trims to nothing
  // or to a dot has nothing to give, so the cwd is left as it was. The last case shows that
  // trimming covers the no-break space and the ideographic space as well.
  const Case cases[] = {
      {" /srv/app ", " . ", "/srv/app"},
      {" /srv/app ", "", "/srv/app"},
      {"/srv/app", "\t", "/srv/app"},
      {"/srv/app", "./", "./"},
      {"/srv/app", "/elsewhere", "/elsewhere"},
      {".", "", ""},
      {" . ", ".", "."},
      {"   ", "", ""},
      {"", ".", "."},
      {"\u00A0/srv\u3000", " . ", "/srv"},
  };
  for (const auto& c : cases) {
    auto w = *WorkspaceDefinition::from_json(edited("/layout/panes/0/cwd", c.cwd));
    w.root_path = c.root;
    // A second pane with a folder of its own shows that panes are judged one by one.
    auto second = w.layout.panes[0];
    second.cwd = "/kept";
    w.layout.panes.push_back(second);
    const auto n = workspace::normalize_workspace(w);
    EXPECT_EQ(n.layout.panes[0].cwd, c.expected_cwd) << "root [" << c.root << "] cwd [" << c.cwd << "]";
    EXPECT_EQ(n.layout.panes[1].cwd, "/kept");
    // The root itself keeps its blanks; only the copy given to the pane is trimmed.
    EXPECT_EQ(n.root_path, c.root);
    // With the old cwd put back the copy must equal the input, which catches a change to any other
    // field.
    auto same = n;
    same.layout.panes[0].cwd = w.layout.panes[0].cwd;
    EXPECT_EQ(same, w) << "only cwd changes";
  }
}
