#include "computer/blocked.h"

#include <cstdio>
#include <cstdlib>

#include <unicode/utf8.h>

#include "computer/program_ids.h"
#include "errors.h"
#include "util/json.h"
#include "util/text.h"

namespace computer::blocked {
namespace {

// Groups are tried in document order; the first match decides, so "installers" wins over
// "money" for an app whose name holds both "setup" and "bank".
constexpr std::string_view kDocument = R"json({
  "_comment": "Apps that computer use never operates, whatever the user approves. Groups are tried in order and the first match decides. ids: bundle identifiers, compared ignoring ASCII case. prefixes: bundle-identifier prefixes. keywords: lower-case words searched in the lower-cased id and name. windows.exes: program file names of exe: and pkg: ids. windows.packages: package-name prefixes of pkg: ids. linux (optional): Linux app ids and WM_CLASS classes, compared ignoring ASCII case with the id, with the id less its x11: prefix and with the last dotted part of the id; a trailing * makes a prefix.",
  "version": 1,
  "groups": [
    {
      "key": "terminals",
      "linux": [
        "xterm",
        "uxterm",
        "debian-xterm",
        "debian-uxterm",
        "urxvt",
        "rxvt-unicode",
        "gnome-terminal",
        "gnome-terminal-server",
        "org.gnome.Terminal",
        "org.gnome.Console",
        "kgx",
        "konsole",
        "org.kde.konsole",
        "xfce4-terminal",
        "tilix",
        "com.gexperts.Tilix",
        "terminator",
        "kitty",
        "alacritty",
        "Alacritty",
        "wezterm",
        "org.wezfurlong.wezterm",
        "foot",
        "footclient",
        "lxterminal",
        "mate-terminal",
        "qterminal",
        "guake",
        "yakuake",
        "org.kde.yakuake"
      ],
      "ids": [
        "win:console",
        "com.apple.Terminal",
        "com.googlecode.iterm2",
        "dev.warp.Warp-Stable",
        "dev.warp.Warp",
        "io.alacritty",
        "org.alacritty",
        "co.zeit.hyper",
        "com.apple.ScriptEditor2",
        "com.apple.Automator",
        "com.apple.shortcuts",
        "com.apple.ShortcutsActions",
        "com.microsoft.powershell",
        "com.termius-dmg.mac",
        "com.termius.mac",
        "net.kovidgoyal.kitty",
        "com.github.wez.wezterm",
        "com.mitchellh.ghostty"
      ],
      "prefixes": [],
      "keywords": [],
      "windows": {
        "exes": [
          "cmd.exe",
          "powershell.exe",
          "pwsh.exe",
          "powershell_ise.exe",
          "windowsterminal.exe",
          "wt.exe",
          "openconsole.exe",
          "conhost.exe",
          "wsl.exe",
          "wslhost.exe",
          "bash.exe",
          "git-bash.exe",
          "mintty.exe",
          "mobaxterm.exe",
          "putty.exe",
          "kitty.exe",
          "alacritty.exe",
          "hyper.exe",
          "tabby.exe",
          "termius.exe",
          "cmder.exe",
          "conemu.exe",
          "conemu64.exe",
          "wscript.exe",
          "cscript.exe",
          "mshta.exe",
          "python.exe",
          "pythonw.exe",
          "node.exe",
          "autohotkey.exe",
          "autohotkey64.exe",
          "autohotkeyu64.exe",
          "pad.console.host.exe",
          "pad.designer.exe",
          "wezterm-gui.exe"
        ],
        "packages": [
          "Microsoft.WindowsTerminal",
          "Microsoft.PowerShell",
          "CanonicalGroupLimited.",
          "TheDebianProject.",
          "KaliLinux.",
          "Microsoft.PowerAutomateDesktop",
          "Termius."
        ]
      }
    },
    {
      "key": "developerTools",
      "linux": [
        "code",
        "code-oss",
        "codium",
        "com.visualstudio.code",
        "com.vscodium.codium",
        "jetbrains-*",
        "org.gnome.Builder",
        "gnome-builder"
      ],
      "ids": [
        "office:vbe",
        "com.apple.dt.Xcode",
        "com.microsoft.VSCode",
        "com.microsoft.VSCodeInsiders",
        "com.vscodium",
        "com.todesktop.230313mzl4w4u92",
        "com.exafunction.windsurf",
        "dev.zed.Zed",
        "com.sublimetext.4",
        "com.sublimetext.3",
        "com.panic.Nova",
        "com.barebones.bbedit",
        "com.google.android.studio"
      ],
      "prefixes": [
        "com.jetbrains."
      ],
      "keywords": [],
      "windows": {
        "exes": [
          "code.exe",
          "code - insiders.exe",
          "codium.exe",
          "cursor.exe",
          "windsurf.exe",
          "zed.exe",
          "sublime_text.exe",
          "notepad++.exe",
          "devenv.exe",
          "rider64.exe",
          "idea64.exe",
          "pycharm64.exe",
          "webstorm64.exe",
          "clion64.exe",
          "goland64.exe",
          "phpstorm64.exe",
          "rubymine64.exe",
          "datagrip64.exe",
          "studio64.exe",
          "eclipse.exe"
        ],
        "packages": [
          "Microsoft.VisualStudioCode"
        ]
      }
    },
    {
      "key": "passwords",
      "linux": [
        "keepassxc",
        "org.keepassxc.KeePassXC",
        "seahorse",
        "org.gnome.seahorse.Application",
        "kwalletmanager",
        "kwalletmanager5",
        "org.kde.kwalletmanager5",
        "bitwarden",
        "com.bitwarden.desktop",
        "1password"
      ],
      "ids": [
        "com.apple.keychainaccess",
        "com.apple.Passwords",
        "com.1password.1password",
        "com.agilebits.onepassword7",
        "com.bitwarden.desktop",
        "com.dashlane.dashlanephonefinal",
        "com.lastpass.LastPass",
        "org.keepassxc.keepassxc",
        "in.sinew.Enpass-Desktop",
        "me.proton.pass.electron",
        "com.keepersecurity.passwordmanager",
        "com.nordpass.macos.NordPass"
      ],
      "prefixes": [],
      "keywords": [
        "password",
        "keychain"
      ],
      "windows": {
        "exes": [
          "1password.exe",
          "bitwarden.exe",
          "keepass.exe",
          "keepassxc.exe",
          "dashlane.exe",
          "lastpass.exe",
          "enpass.exe",
          "nordpass.exe",
          "keeperpasswordmanager.exe",
          "proton pass.exe",
          "roboform.exe",
          "credentialuibroker.exe"
        ],
        "packages": [
          "AgileBits.1Password",
          "8bitSolutionsLLC.bitwardendesktop",
          "Dashlane.",
          "Sinew.Enpass",
          "KeeperSecurityInc.",
          "Microsoft.CredDialogHost",
          "Microsoft.AAD.BrokerPlugin"
        ]
      }
    },
    {
      "key": "systemSettings",
      "linux": [
        "gnome-control-center",
        "org.gnome.Settings",
        "systemsettings",
        "systemsettings5",
        "org.kde.systemsettings",
        "xfce4-settings-manager",
        "polkit-gnome-authentication-agent-1",
        "polkit-kde-authentication-agent-1",
        "polkit-mate-authentication-agent-1",
        "lxpolkit",
        "xfce-polkit",
        "gnome-system-monitor",
        "org.gnome.SystemMonitor",
        "gparted",
        "lightdm",
        "lightdm-gtk-greeter",
        "slick-greeter",
        "unity-greeter",
        "gdm",
        "sddm",
        "sddm-greeter",
        "gnome-screensaver",
        "mate-screensaver",
        "xscreensaver",
        "light-locker",
        "i3lock",
        "xsecurelock",
        "xlock",
        "slock",
        "kscreenlocker_greet"
      ],
      "ids": [
        "win:shell",
        "win:controlpanel",
        "com.apple.systempreferences",
        "com.apple.Settings",
        "com.apple.ActivityMonitor",
        "com.apple.DiskUtility",
        "com.apple.MigrateAssistant",
        "com.apple.BootCampAssistant",
        "com.apple.SecurityAgent",
        "com.apple.LocalAuthentication.UIAgent",
        "com.apple.CoreAuthentication.UIAgent",
        "com.apple.UserNotificationCenter",
        "com.apple.loginwindow"
      ],
      "prefixes": [
        "win:elevated:"
      ],
      "keywords": [],
      "windows": {
        "exes": [
          "systemsettings.exe",
          "control.exe",
          "mmc.exe",
          "regedit.exe",
          "regedt32.exe",
          "taskmgr.exe",
          "resmon.exe",
          "perfmon.exe",
          "msconfig.exe",
          "dfrgui.exe",
          "cleanmgr.exe",
          "rundll32.exe",
          "consent.exe",
          "logonui.exe",
          "lockapp.exe",
          "useraccountcontrolsettings.exe",
          "osk.exe",
          "magnify.exe",
          "narrator.exe",
          "sethc.exe",
          "securityhealthhost.exe",
          "smartscreen.exe",
          "searchhost.exe",
          "searchapp.exe",
          "startmenuexperiencehost.exe",
          "shellexperiencehost.exe",
          "textinputhost.exe",
          "applicationframehost.exe",
          "shellhost.exe"
        ],
        "packages": [
          "windows.immersivecontrolpanel",
          "Microsoft.SecHealthUI",
          "Microsoft.Windows.SecHealthUI",
          "Microsoft.LockApp",
          "Microsoft.Windows.ShellExperienceHost",
          "Microsoft.Windows.StartMenuExperienceHost",
          "MicrosoftWindows.Client.",
          "Microsoft.Windows.Search",
          "Microsoft.Windows.Cortana",
          "Microsoft.Windows.CloudExperienceHost",
          "Microsoft.Windows.ContentDeliveryManager",
          "Microsoft.Windows.PeopleExperienceHost",
          "Microsoft.Windows.ParentalControls",
          "Microsoft.Windows.Apprep.ChxApp",
          "Microsoft.Windows.SecureAssessmentBrowser",
          "Microsoft.Windows.CapturePicker",
          "MicrosoftWindows.UndockedDevKit"
        ]
      }
    },
    {
      "key": "installers",
      "linux": [
        "synaptic",
        "gnome-software",
        "org.gnome.Software",
        "plasma-discover",
        "org.kde.discover"
      ],
      "ids": [
        "com.apple.installer",
        "com.apple.AppStore",
        "com.apple.SoftwareUpdate"
      ],
      "prefixes": [],
      "keywords": [
        "installer",
        "uninstall",
        "setup",
        "msiexec"
      ],
      "windows": {
        "exes": [
          "msiexec.exe",
          "setup.exe",
          "install.exe",
          "appinstaller.exe",
          "winget.exe",
          "trustedinstaller.exe",
          "tiworker.exe"
        ],
        "packages": [
          "Microsoft.DesktopAppInstaller",
          "Microsoft.WindowsStore",
          "Microsoft.StorePurchaseApp"
        ]
      }
    },
    {
      "key": "money",
      "ids": [
        "com.binance.BinanceDesktop",
        "com.exodus.wallet",
        "com.electron.exodus",
        "org.electrum.electrum",
        "io.trezor.TrezorSuite",
        "com.metaquotes.metatrader5",
        "com.metaquotes.metatrader4",
        "com.tradingview.tradingviewapp.desktop",
        "com.webull.desktop.v1",
        "com.interactivebrokers.tws",
        "com.ig.trading"
      ],
      "prefixes": [
        "com.coinbase.",
        "com.kraken.",
        "com.ledger.",
        "com.revolut.",
        "com.etoro."
      ],
      "keywords": [
        "bank",
        "banco",
        "banca",
        "banque",
        "wallet",
        "crypto",
        "bitcoin",
        "trading",
        "trader",
        "broker",
        "metatrader",
        "coinbase",
        "kraken",
        "binance",
        "revolut",
        "etoro",
        "metaquotes",
        "ledger live"
      ],
      "windows": {
        "exes": [
          "binance.exe",
          "exodus.exe",
          "electrum.exe",
          "trezor suite.exe",
          "ledger live.exe",
          "terminal64.exe",
          "terminal.exe",
          "tradingview.exe",
          "webull desktop.exe",
          "tws.exe"
        ],
        "packages": [
          "Binance.",
          "Exodus.",
          "TradingView.",
          "eToro.",
          "Revolut."
        ]
      }
    },
    {
      "key": "browsers",
      "linux": [
        "firefox",
        "firefox-esr",
        "org.mozilla.firefox",
        "chromium",
        "chromium-browser",
        "org.chromium.Chromium",
        "google-chrome",
        "google-chrome-stable",
        "com.google.Chrome",
        "epiphany",
        "org.gnome.Epiphany",
        "brave-browser",
        "brave",
        "com.brave.Browser",
        "vivaldi",
        "vivaldi-stable"
      ],
      "ids": [
        "com.apple.Safari",
        "com.apple.SafariTechnologyPreview",
        "company.thebrowser.Browser",
        "com.vivaldi.Vivaldi",
        "org.chromium.Chromium",
        "com.kagi.kagimacOS",
        "app.zen-browser.zen",
        "com.duckduckgo.macos.browser",
        "org.torproject.torbrowser"
      ],
      "prefixes": [
        "com.google.Chrome",
        "org.mozilla.",
        "com.microsoft.edgemac",
        "com.brave.Browser",
        "com.operasoftware.Opera"
      ],
      "keywords": [],
      "windows": {
        "exes": [
          "chrome.exe",
          "msedge.exe",
          "firefox.exe",
          "brave.exe",
          "opera.exe",
          "vivaldi.exe",
          "arc.exe",
          "iexplore.exe",
          "chromium.exe",
          "waterfox.exe",
          "librewolf.exe",
          "zen.exe",
          "thorium.exe",
          "duckduckgo.exe",
          "floorp.exe",
          "msedgewebview2.exe"
        ],
        "packages": [
          "TheBrowserCompany.Arc",
          "Mozilla.Firefox",
          "DuckDuckGo.",
          "Opera.",
          "Microsoft.MicrosoftEdge"
        ]
      }
    },
    {
      "key": "remoteControl",
      "linux": [
        "remmina",
        "org.remmina.Remmina",
        "vinagre",
        "org.gnome.Vinagre",
        "virt-manager",
        "virtualbox",
        "VirtualBox Manager",
        "VirtualBox Machine",
        "org.gnome.Boxes",
        "gnome-boxes",
        "vncviewer",
        "xtightvncviewer",
        "xfreerdp",
        "wlfreerdp"
      ],
      "ids": [
        "com.apple.ScreenContinuity",
        "com.apple.ScreenSharing",
        "com.apple.RemoteDesktop",
        "com.microsoft.rdc.macos",
        "com.microsoft.rdc.mac",
        "com.microsoft.rdc.osx.beta",
        "com.teamviewer.TeamViewer",
        "com.teamviewer.TeamViewerQS",
        "com.philandro.anydesk",
        "com.parsec.www",
        "com.p5sys.jump.mac.viewer",
        "com.realvnc.vncviewer",
        "com.splashtop.business.mac",
        "com.rustdesk.RustDesk",
        "com.vmware.fusion",
        "com.utmapp.UTM",
        "org.virtualbox.app.VirtualBox",
        "org.virtualbox.app.VirtualBoxVM",
        "com.citrix.receiver.icaviewer.mac",
        "com.omnissa.horizon.client.mac",
        "com.vmware.horizon"
      ],
      "prefixes": [
        "com.parallels.",
        "com.teamviewer.",
        "com.splashtop.",
        "org.virtualbox.",
        "com.vmware.",
        "com.edovia."
      ],
      "keywords": [
        "remote desktop",
        "teamviewer",
        "anydesk",
        "vnc viewer",
        "virtual machine",
        "splashtop",
        "rustdesk",
        "parsec",
        "mremoteng",
        "royal ts"
      ],
      "windows": {
        "exes": [
          "mstsc.exe",
          "msrdc.exe",
          "msra.exe",
          "quickassist.exe",
          "teamviewer.exe",
          "teamviewer_desktop.exe",
          "anydesk.exe",
          "parsecd.exe",
          "jump desktop.exe",
          "vncviewer.exe",
          "tvnviewer.exe",
          "rustdesk.exe",
          "wfica32.exe",
          "cdviewer.exe",
          "vmware-view.exe",
          "horizon-client.exe",
          "vmware.exe",
          "vmware-vmx.exe",
          "vmplayer.exe",
          "virtualbox.exe",
          "virtualboxvm.exe",
          "vmconnect.exe",
          "windowssandbox.exe",
          "windowssandboxclient.exe",
          "phoneexperiencehost.exe",
          "mremoteng.exe",
          "royalts.exe",
          "remotedesktopmanager.exe",
          "remotedesktopmanager64.exe"
        ],
        "packages": [
          "MicrosoftCorporationII.Windows365",
          "Microsoft.RemoteDesktop",
          "MicrosoftCorporationII.QuickAssist",
          "MicrosoftCorporationII.WindowsSubsystemForAndroid",
          "Microsoft.YourPhone",
          "TeamViewer.",
          "AnyDesk.",
          "Microsoft.WindowsSandbox"
        ]
      }
    },
    {
      "key": "talvenmir",
      "linux": [
        "talvenmir",
        "eu.talvenmir.desktop"
      ],
      "ids": [
        "eu.talvenmir.desktop"
      ],
      "prefixes": [
        "eu.talvenmir."
      ],
      "keywords": [
        "talvenmir"
      ],
      "windows": {
        "exes": [
          "talvenmir.exe",
          "talvenmir-desktop.exe"
        ],
        "packages": [
          "VORENDAL.Talvenmir",
          "Talvenmir"
        ]
      }
    }
  ]
})json";

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_fold(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::expected<std::vector<std::string>, std::string> strings(const jsonx::Json& group, const char* key) {
  auto it = group.find(key);
  if (it == group.end()) return std::unexpected(std::string("missing field `") + key + "`");
  if (!it->is_array()) return std::unexpected(std::string("`") + key + "` is not a list");
  std::vector<std::string> out;
  out.reserve(it->size());
  for (const auto& v : *it) {
    if (!v.is_string()) return std::unexpected(std::string("`") + key + "` holds a value that is not a string");
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Linux apps go by desktop-file id or "x11:" and their window class; a sandboxed app's id ends
// with the program's own name. Both texts ASCII-folded.
bool linux_name_matches_folded(std::string_view folded_id, std::string_view entry) {
  std::string_view bare = folded_id;
  if (bare.starts_with("x11:")) bare.remove_prefix(4);
  std::string_view last = bare;
  if (const auto dot = last.rfind('.'); dot != std::string_view::npos) last.remove_prefix(dot + 1);
  if (!entry.empty() && entry.back() == '*') {
    const std::string_view stem = entry.substr(0, entry.size() - 1);
    return bare.starts_with(stem) || last.starts_with(stem);
  }
  return entry == bare || entry == last;
}

bool any_prefix(std::string_view text, const std::vector<std::string>& prefixes) {
  for (const auto& p : prefixes)
    if (text.starts_with(p)) return true;
  return false;
}

bool matches(const Group& g, std::string_view folded_id, std::string_view lower_id, std::string_view lower_name,
             const std::optional<std::string>& exe, const std::optional<std::string_view>& package) {
  for (const auto& id : g.ids_folded)
    if (id == folded_id) return true;
  if (any_prefix(lower_id, g.prefixes_lower)) return true;
  for (const auto& k : g.keywords)
    if (lower_id.find(k) != std::string_view::npos || lower_name.find(k) != std::string_view::npos) return true;
  if (exe) {
    for (const auto& e : g.exes_normalized)
      if (e == *exe) return true;
  }
  if (package && any_prefix(*package, g.packages_lower)) return true;
  for (const auto& n : g.linux_folded)
    if (linux_name_matches_folded(folded_id, n)) return true;
  return false;
}

}  // namespace

std::string_view document() { return kDocument; }

std::expected<List, std::string> parse_list(std::string_view text) {
  TV_TRY(doc, jsonx::parse_record(text));
  if (!doc.is_object()) return std::unexpected(std::string("the list is not an object"));
  auto groups = doc.find("groups");
  if (groups == doc.end()) return std::unexpected(std::string("missing field `groups`"));
  if (!groups->is_array()) return std::unexpected(std::string("`groups` is not a list"));
  List list;
  for (const auto& g : *groups) {
    if (!g.is_object()) return std::unexpected(std::string("a group is not an object"));
    Group out;
    auto key = g.find("key");
    if (key == g.end() || !key->is_string()) return std::unexpected(std::string("a group has no key"));
    out.key = key->get<std::string>();
    auto ids = strings(g, "ids");
    auto prefixes = strings(g, "prefixes");
    auto keywords = strings(g, "keywords");
    if (!ids) return std::unexpected(ids.error());
    if (!prefixes) return std::unexpected(prefixes.error());
    if (!keywords) return std::unexpected(keywords.error());
    auto win = g.find("windows");
    if (win == g.end() || !win->is_object()) return std::unexpected(std::string("a group has no windows lists"));
    auto exes = strings(*win, "exes");
    auto packages = strings(*win, "packages");
    if (!exes) return std::unexpected(exes.error());
    if (!packages) return std::unexpected(packages.error());
    out.ids = std::move(*ids);
    out.prefixes = std::move(*prefixes);
    out.keywords = std::move(*keywords);
    out.windows.exes = std::move(*exes);
    out.windows.packages = std::move(*packages);
    if (g.contains("linux")) {
      TV_TRY(linux_names, strings(g, "linux"));
      out.linux_names = std::move(linux_names);
    }
    for (const auto& s : out.linux_names) out.linux_folded.push_back(ascii_fold(s));
    for (const auto& s : out.ids) out.ids_folded.push_back(ascii_fold(s));
    for (const auto& s : out.prefixes) out.prefixes_lower.push_back(text::to_lower(s));
    for (const auto& s : out.windows.exes) out.exes_normalized.push_back(normalize_exe_name(s));
    for (const auto& s : out.windows.packages) out.packages_lower.push_back(text::to_lower(s));
    list.groups.push_back(std::move(out));
  }
  return list;
}

const List& list() {
  static const List parsed = [] {
    auto l = parse_list(kDocument);
    if (!l) {
      std::fprintf(stderr, "blocked.json is valid: %s\n", l.error().c_str());
      std::abort();
    }
    return std::move(*l);
  }();
  return parsed;
}

std::optional<std::string_view> group_of(std::string_view id, std::string_view name) {
  const List& l = list();
  const std::string lower_id = text::to_lower(id);
  const std::string lower_name = text::to_lower(name);
  const std::string folded_id = ascii_fold(id);
  std::optional<std::string> exe;
  if (auto e = ids::exe_name(lower_id)) exe = normalize_exe_name(*e);
  const std::optional<std::string_view> package = ids::package_name(lower_id);
  for (const auto& g : l.groups) {
    if (matches(g, folded_id, lower_id, lower_name, exe, package)) return std::string_view(g.key);
  }
  return std::nullopt;
}

bool is_blocked(std::string_view id, std::string_view name) {
  return text::is_blank(id) || group_of(id, name).has_value();
}

std::string normalize_exe_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto n = static_cast<int32_t>(name.size());
  int32_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    out.push_back(keep ? static_cast<char>(c) : '_');
  }
  return out;
}

bool same_exe_name(std::string_view a, std::string_view b) { return normalize_exe_name(a) == normalize_exe_name(b); }

bool linux_name_matches(std::string_view id, std::string_view entry) {
  return linux_name_matches_folded(ascii_fold(id), ascii_fold(entry));
}

}  // namespace computer::blocked
