#include "look/html_page.h"

#include <cmath>
#include <cstdio>

#include "look/concordance.h"
#include "look/list_stats.h"
#include "rt/strings.h"

namespace tallix::look {

namespace {

constexpr size_t kContextColumns = 60;

std::string num(double v) {
  return fixed(v, 1);
}

std::string escapeHtml(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Length of the UTF-8 sequence at s[i], 0 when it is none.
size_t utf8Length(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  return n;
}

std::string barChart(const std::vector<ListEntry>& list) {
  const size_t n = std::min(kPageChartWords, list.size());
  if (n == 0) return "<p>No words.</p>";
  const double top = static_cast<double>(list[0].count);
  const int rowH = 18, labelW = 130, barW = 560, w = labelW + barW + 70;
  std::string s = "<svg id=\"bars\" viewBox=\"0 0 " + std::to_string(w) + " " +
                  std::to_string(rowH * n + 4) +
                  "\" role=\"img\" aria-label=\"top words by count\">";
  for (size_t i = 0; i < n; ++i) {
    const double len = barW * static_cast<double>(list[i].count) / top;
    const int y = static_cast<int>(i) * rowH + 2;
    const std::string word = escapeHtml(list[i].word.substr(0, 16));
    s += "<g class=\"bar\" data-word=\"" + escapeHtml(list[i].word) + "\">";
    s += "<text x=\"" + std::to_string(labelW - 6) + "\" y=\"" + std::to_string(y + 13) +
         "\" text-anchor=\"end\">" + word + "</text>";
    s += "<rect x=\"" + std::to_string(labelW) + "\" y=\"" + std::to_string(y) + "\" width=\"" +
         num(std::max(len, 1.0)) + "\" height=\"" + std::to_string(rowH - 4) + "\"/>";
    s += "<text x=\"" + num(labelW + len + 4) + "\" y=\"" + std::to_string(y + 13) + "\">" +
         std::to_string(list[i].count) + "</text></g>";
  }
  return s + "</svg>";
}

// The counts by rank on log-log axes: a polyline through the ranks at
// about 400 log-spaced places, the last rank included.
std::string rankCurve(const std::vector<ListEntry>& list) {
  if (list.empty()) return "<p>No words.</p>";
  const int W = 640, H = 400, L = 56, B = 40, T = 12, R = 16;
  const double maxRank = std::log10(std::max<double>(10, static_cast<double>(list.size())));
  const double maxCount = std::log10(std::max<double>(10, static_cast<double>(list[0].count)));
  const double xr = std::ceil(maxRank), yr = std::ceil(maxCount);
  auto X = [&](double lr) { return L + (W - L - R) * lr / xr; };
  auto Y = [&](double lc) { return H - B - (H - B - T) * lc / yr; };
  std::string s = "<svg id=\"curve\" viewBox=\"0 0 " + std::to_string(W) + " " + std::to_string(H) +
                  "\" role=\"img\" aria-label=\"rank-frequency curve\">";
  for (int k = 0; k <= static_cast<int>(xr); ++k) {
    s += "<line class=\"grid\" x1=\"" + num(X(k)) + "\" y1=\"" + num(Y(0)) + "\" x2=\"" +
         num(X(k)) + "\" y2=\"" + num(Y(yr)) + "\"/>";
    s += "<text x=\"" + num(X(k)) + "\" y=\"" + num(H - B + 16) + "\" text-anchor=\"middle\">1e" +
         std::to_string(k) + "</text>";
  }
  for (int k = 0; k <= static_cast<int>(yr); ++k) {
    s += "<line class=\"grid\" x1=\"" + num(X(0)) + "\" y1=\"" + num(Y(k)) + "\" x2=\"" +
         num(X(xr)) + "\" y2=\"" + num(Y(k)) + "\"/>";
    s += "<text x=\"" + num(L - 6) + "\" y=\"" + num(Y(k) + 4) + "\" text-anchor=\"end\">1e" +
         std::to_string(k) + "</text>";
  }
  s += "<text x=\"" + num(X(xr / 2)) + "\" y=\"" + num(H - 6) +
       "\" text-anchor=\"middle\">rank</text>";
  s += "<text x=\"14\" y=\"" + num(Y(yr / 2)) + "\" transform=\"rotate(-90 14 " + num(Y(yr / 2)) +
       ")\" text-anchor=\"middle\">count</text>";
  s += "<polyline class=\"zipf\" points=\"";
  size_t last = 0;
  const double n = static_cast<double>(list.size());
  for (int i = 0; i <= 400; ++i) {
    size_t rank = static_cast<size_t>(std::llround(std::pow(n, i / 400.0)));
    if (rank <= last) continue;
    last = rank;
    const double c = static_cast<double>(list[rank - 1].count);
    s += num(X(std::log10(static_cast<double>(rank)))) + "," + num(Y(std::log10(c))) + " ";
  }
  return s + "\"/></svg>";
}

}  // namespace

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8Length(s, i);
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n == 1) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 32 || c == '<' || c == '>' || c == '&' || c == 127) {
        char b[8];
        std::snprintf(b, sizeof b, "\\u%04x", c);
        out += b;
      } else {
        out += static_cast<char>(c);
      }
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out + "\"";
}

std::string htmlPage(Corpus& corpus) {
  const ListStats st = statsOf(corpus);
  const auto& list = corpus.list();

  // The contexts of the top words.
  std::vector<std::string> top;
  for (size_t i = 0; i < std::min(kPageContextWords, list.size()); ++i) top.push_back(list[i].word);
  std::vector<std::vector<Hit>> hits = corpus.findMany(top, kPageContextLines);
  std::string ctx = "{";
  for (size_t i = 0; i < top.size(); ++i) {
    if (i) ctx += ",\n";
    ctx += jsonString(top[i]) + ":[";
    bool first = true;
    locateHits(corpus, hits[i], hits[i].size(), top[i], false,
               [&](const Hit& h, std::string_view text, size_t b, size_t e) {
                 const Context c = contextOf(text, b, e, kContextColumns);
                 ctx += first ? "" : ",";
                 first = false;
                 ctx += '[';
                 ctx += std::to_string(h.line);
                 for (const std::string* part : {&c.left, &c.word, &c.right}) {
                   ctx += ',';
                   ctx += jsonString(*part);
                 }
                 ctx += ']';
               });
    ctx += "]";
  }
  ctx += "}";

  std::string words = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) words += ",";
    words += '[';
    words += jsonString(list[i].word);
    words += ',';
    words += std::to_string(list[i].count);
    words += ']';
  }
  words += "]";

  auto stat = [](const std::string& k, const std::string& v) {
    return "<div class=\"stat\"><span>" + k + "</span><b>" + escapeHtml(v) + "</b></div>";
  };
  const double ttr =
      st.listTokens ? static_cast<double>(st.types) / static_cast<double>(st.listTokens) : 0;
  const double hapaxShare =
      st.types ? 100.0 * static_cast<double>(st.hapaxes) / static_cast<double>(st.types) : 0;
  std::string p;
  p +=
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>tallix-look: the word list</title>\n<style>\n"
      "body{font-family:system-ui,sans-serif;margin:0;padding:0 1rem 2rem;color:#222;"
      "background:#fafafa}\n"
      "main{max-width:1200px;margin:auto}h1{font-size:1.4rem}h2{font-size:1.1rem;margin-top:2rem}\n"
      ".stats{display:flex;flex-wrap:wrap;gap:.5rem}.stat{background:#fff;border:1px solid #ddd;"
      "border-radius:6px;padding:.4rem .7rem;flex:1 1 10rem}.stat span{display:block;"
      "font-size:.8rem;color:#666}\n"
      ".charts{display:flex;flex-wrap:wrap;gap:1rem}.charts figure{flex:1 1 480px;margin:0;"
      "background:#fff;border:1px solid #ddd;border-radius:6px;padding:.5rem}\n"
      "svg{width:100%;height:auto;font-size:11px}#bars rect{fill:#4a78b5}.bar{cursor:pointer}"
      ".bar:hover rect{fill:#e07b39}\n"
      ".grid{stroke:#ddd}.zipf{fill:none;stroke:#c0392b;stroke-width:2}\n"
      ".cols{display:flex;flex-wrap:wrap;gap:1rem}.cols>section{flex:1 1 360px;min-width:0}\n"
      "input{font-size:1rem;padding:.4rem;width:100%;box-sizing:border-box}\n"
      "table{border-collapse:collapse;width:100%;background:#fff}td,th{padding:.15rem .5rem;"
      "border-bottom:1px solid #eee;text-align:right}td:nth-child(2),th:nth-child(2){"
      "text-align:left}tbody tr{cursor:pointer}tbody tr:hover{background:#eef}\n"
      "#kwic{font-family:ui-monospace,monospace;font-size:.8rem;overflow-x:auto;background:#fff;"
      "border:1px solid #ddd;padding:.5rem}#kwic div{white-space:pre}#kwic b{color:#c0392b}\n"
      ".l{display:inline-block;width:26ch;text-align:right;overflow:hidden;direction:rtl}"
      ".n{color:#888;display:inline-block;width:7ch}\n"
      "@media (max-width:600px){.l{width:12ch}body{padding:0 .4rem}}\n"
      "</style></head><body><main>\n<h1>The word list</h1>\n<div class=\"stats\">";
  p += stat("tokens (word occurrences)", std::to_string(st.tokens));
  if (st.listTokens != st.tokens)
    p += stat("tokens after stop words", std::to_string(st.listTokens));
  p += stat("types (distinct words)", std::to_string(st.types));
  p += stat("type-token ratio", fixed(ttr, 4));
  p += stat("hapax legomena", std::to_string(st.hapaxes) + " (" + fixed(hapaxShare, 2) + " %)");
  p += stat("longest word", st.longest.empty() ? "-" : st.longest);
  p += stat("lines", std::to_string(st.lines));
  p += "</div>\n<div class=\"charts\"><figure><h2>Top " +
       std::to_string(std::min(kPageChartWords, list.size())) + " words</h2>" + barChart(list) +
       "</figure>\n<figure><h2>Rank and count (log-log)</h2>" + rankCurve(list) +
       "</figure></div>\n<div class=\"cols\"><section><h2>The list</h2>"
       "<input id=\"filter\" type=\"search\" placeholder=\"Type to filter the words\" "
       "autocomplete=\"off\"><p id=\"shown\"></p>"
       "<table><thead><tr><th>rank</th><th>word</th><th>count</th><th>per million</th></tr>"
       "</thead><tbody id=\"rows\"></tbody></table></section>\n"
       "<section><h2 id=\"kwhead\">Contexts</h2><p id=\"kwnote\">Click a word for its first " +
       std::to_string(kPageContextLines) + " lines. Contexts are on this page for the top " +
       std::to_string(kPageContextWords) +
       " words; for any other word run <code>tallix-look "
       "WORD</code> in the run's directory.</p><div id=\"kwic\"></div></section></div>\n";
  p += "<script>\nconst WORDS=" + words + ";\nconst CONTEXTS=" + ctx +
       ";\nconst TOTAL=" + std::to_string(st.listTokens) + ";\n";
  p +=
      R"JS(const MAX_ROWS=500;
const rows=document.getElementById('rows'),shown=document.getElementById('shown');
function esc(s){return s.replace(/&/g,'&amp;').replace(/</g,'&lt;').replace(/>/g,'&gt;');}
function render(){
  const f=document.getElementById('filter').value.trim().toUpperCase();
  let html=[],n=0;
  for(let i=0;i<WORDS.length;i++){
    const w=WORDS[i];
    if(f&&w[0].indexOf(f)<0)continue;
    n++;
    if(html.length<MAX_ROWS)html.push('<tr data-word="'+esc(w[0])+'"><td>'+(i+1)+'</td><td>'+esc(w[0])+'</td><td>'+w[1]+'</td><td>'+(TOTAL?(w[1]*1e6/TOTAL).toFixed(1):'0')+'</td></tr>');
  }
  rows.innerHTML=html.join('');
  shown.textContent=n+' of '+WORDS.length+' words'+(n>MAX_ROWS?', the first '+MAX_ROWS+' shown':'');
}
function show(word){
  const head=document.getElementById('kwhead'),note=document.getElementById('kwnote'),box=document.getElementById('kwic');
  head.textContent='Contexts of '+word;
  const lines=CONTEXTS[word];
  if(!lines){note.textContent=word+' is not among the top )JS" +
      std::to_string(kPageContextWords) +
      R"JS( words, whose contexts this page holds: run tallix-look '+word+' in the run\'s directory.';box.innerHTML='';return;}
  note.textContent='The first '+lines.length+' lines.';
  box.innerHTML=lines.map(l=>'<div><span class="n">'+l[0]+'</span><span class="l">\u200e'+esc(l[1])+'\u200e</span> <b>'+esc(l[2])+'</b> '+esc(l[3])+'</div>').join('');
}
document.getElementById('filter').addEventListener('input',render);
rows.addEventListener('click',e=>{const tr=e.target.closest('tr');if(tr)show(tr.dataset.word);});
document.getElementById('bars').addEventListener('click',e=>{const g=e.target.closest('.bar');if(g)show(g.dataset.word);});
render();
</script></main></body></html>
)JS";
  return p;
}

}  // namespace tallix::look
