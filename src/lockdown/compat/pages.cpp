// The two built-in pages: French, self-contained (inline style, no script or image), every
// inserted text HTML-escaped.
#include <string>
#include <string_view>

#include "base/settings.h"
#include "lockdown/compat/compat.h"

namespace lockdown::compat {
namespace {

// Replaces the five characters that matter in HTML text and quoted attribute values; every other
// byte, multi-byte UTF-8 included, is copied unchanged.
std::string html_escaped(std::string_view text) {
  std::string out;
  // Only a lower bound: each escaped character adds several bytes, so the string may still grow.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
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
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Ends inside the open "ver" div, so error_page_html_for appends the optional version line and
// kCompatTail closes the div and the document.
constexpr std::string_view kCompatHead = R"HTML(<!DOCTYPE html>
<html lang="fr">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Mise à jour de macOS requise</title>
<style>
  html, body { margin: 0; height: 100%; }
  body {
    display: flex; flex-direction: column; align-items: center; justify-content: center;
    background: #0b1020; color: #e6edf6;
    font: 500 18px/1.5 -apple-system, system-ui, "Segoe UI", Roboto, sans-serif;
    padding: 48px; text-align: center;
    -webkit-font-smoothing: antialiased;
  }
  .icon { font-size: 48px; margin-bottom: 24px; }
  h1 { font-size: 24px; font-weight: 700; margin: 0 0 12px; }
  p { max-width: 560px; color: #a3b3c8; margin: 0 0 12px; }
  .steps { font-size: 15px; text-align: left; }
  .ver { font-size: 13px; color: #6b7a90; margin-top: 24px; }
</style>
</head>
<body>
  <div class="icon">⚠</div>
  <h1>Mise à jour de macOS requise</h1>
  <p>Cette version de macOS est trop ancienne pour passer l'examen.
  Veuillez mettre à jour vers <strong>macOS Ventura (13)</strong> ou plus récent,
  puis relancer l'application.</p>
  <p class="steps">Pour mettre à jour : menu Pomme &#63743; &rarr; Réglages Système
  &rarr; Général &rarr; Mise à jour de logiciels.</p>
  <div class="ver">)HTML";

// Must follow whatever text goes into the "ver" div, since it closes that div first.
constexpr std::string_view kCompatTail = R"HTML(</div>
</body>
</html>
)HTML";

// Ends just after the opening quote of the button's href, so the escaped download address lands
// inside the attribute; escaping the quote keeps the address from closing it early.
constexpr std::string_view kUpdateHead = R"HTML(<!DOCTYPE html>
<html lang="fr">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<title>Mise à jour requise — Corvane</title>
<style>
  html, body { margin: 0; height: 100%; }
  body {
    display: flex; flex-direction: column; align-items: center; justify-content: center;
    background: #0b1020; color: #e6edf6;
    font: 500 17px/1.6 -apple-system, system-ui, "Segoe UI", Roboto, sans-serif;
    padding: 48px 24px; box-sizing: border-box; text-align: center;
    -webkit-font-smoothing: antialiased;
  }
  .badge {
    font-size: 11px; text-transform: uppercase; letter-spacing: .18em; color: #f59e0b;
    margin-bottom: 16px;
  }
  h1 { font-size: 26px; font-weight: 700; letter-spacing: -.02em; margin: 0 0 16px; }
  p { max-width: 520px; color: #a3b3c8; line-height: 1.6; margin: 0 0 10px; }
  .btn {
    display: inline-block; margin-top: 28px; padding: 14px 28px;
    background: #e6edf6; color: #0b1020; border-radius: 6px;
    font-weight: 600; font-size: 15px; text-decoration: none;
  }
  .btn:hover { background: #ccd6e6; }
  .version { font-size: 12px; font-family: monospace; color: #4b5e75; margin-top: 24px; }
</style>
</head>
<body>
  <div class="badge">Mise &#224; jour requise</div>
  <h1>Nouvelle version disponible</h1>
  <p>Votre version de Corvane Lockdown est obsol&#232;te.</p>
  <p>T&#233;l&#233;chargez la nouvelle version pour pouvoir passer un examen.</p>
  <a class="btn" href=")HTML";

// Closes the href attribute and the link, then opens the version paragraph that update_page_html
// fills with the escaped app version.
constexpr std::string_view kUpdateLink = R"HTML(">T&#233;l&#233;charger la mise &#224; jour</a>
  <p class="version">Version actuelle&#160;: )HTML";

// Closes the version paragraph and the document; the update page has no optional part, so all four
// pieces always appear in this order.
constexpr std::string_view kUpdateTail = R"HTML(</p>
</body>
</html>
)HTML";

}  // namespace

std::string error_page_html_for(const std::optional<std::string>& version) {
  std::string page(kCompatHead);
  // With no version the "ver" div stays empty; a version "12.7<" shows as "12.7&lt;".
  if (version) page += "Version détectée : macOS " + html_escaped(*version);
  page += kCompatTail;
  return page;
}

// Runs sw_vers again on every call, so each request of the compat page waits for the tool.
std::string error_page_html() { return error_page_html_for(macos_product_version()); }

std::string update_page_html() {
  std::string page(kUpdateHead);
  // The origin and "/download" are joined first and escaped as one value.
  page += html_escaped(std::string(settings::EXAM_PLATFORM_ORIGIN) + "/download");
  page += kUpdateLink;
  page += html_escaped(settings::APP_VERSION);
  page += kUpdateTail;
  return page;
}

}  // namespace lockdown::compat
