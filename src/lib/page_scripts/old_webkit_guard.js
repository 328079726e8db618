(function () {
  if (window.__vxWebkitGuard) return;
  window.__vxWebkitGuard = true;

  var tooOld = false;
  try {
    window.eval('null?.x ?? 0');
  } catch (e) {
    tooOld = !!e && e.name === 'SyntaxError';
  }
  if (!tooOld) return;

  var NOTICE_ID = '__vx_oldwebkit__';

  function block(style, text) {
    var el = document.createElement('div');
    el.style.cssText = style;
    el.textContent = text;
    return el;
  }

  function show() {
    try {
      if (document.getElementById(NOTICE_ID)) return;
      var notice = document.createElement('div');
      notice.id = NOTICE_ID;
      notice.style.cssText = [
        'position:fixed', 'inset:0', 'top:0', 'right:0', 'bottom:0', 'left:0',
        'z-index:2147483647', 'display:flex', 'flex-direction:column',
        'align-items:center', 'justify-content:center',
        'background:#0b1020', 'color:#e6edf6',
        "font:500 18px/1.5 -apple-system,system-ui,'Segoe UI',Roboto,sans-serif",
        'padding:48px', 'text-align:center'
      ].join(';');
      notice.appendChild(block('font-size:48px;margin-bottom:24px', '\u26a0'));
      notice.appendChild(block('font-size:24px;font-weight:700;margin-bottom:12px',
                               'Version de macOS trop ancienne'));
      notice.appendChild(block('max-width:560px;color:#a3b3c8',
        'Cette version de macOS est trop ancienne pour passer l\'examen. ' +
        'Veuillez mettre \u00e0 jour macOS (Ventura 13 ou plus r\u00e9cent), ' +
        'puis relancer l\'application.'));
      (document.body || document.documentElement).appendChild(notice);
    } catch (e) {}
  }

  var ticks = 0;
  var timer = setInterval(function () {
    ticks += 1;
    if (document.getElementById(NOTICE_ID) || ticks > 100) {
      clearInterval(timer);
      return;
    }
    show();
  }, 100);
  if (document.body) show();
  document.addEventListener('DOMContentLoaded', show);
})();
