(function () {
  if (window.__vxLockdownOfflineInstalled) return;
  window.__vxLockdownOfflineInstalled = true;

  var BANNER_ID = '__vx_offline_banner__';
  var HEALTHY_MS = 5000;
  var FAILING_MS = 2000;
  var PROBE_TIMEOUT_MS = 5000;
  var FAILURES_BEFORE_BANNER = 2;
  var failures = 0;
  var timer = null;

  function showBanner() {
    if (document.getElementById(BANNER_ID)) return;
    var banner = document.createElement('div');
    banner.id = BANNER_ID;
    banner.style.cssText = [
      'position:fixed', 'top:0', 'left:0', 'right:0', 'z-index:2147483646',
      'display:flex', 'align-items:center', 'justify-content:center', 'gap:10px',
      'background:#3a2f00', 'color:#ffe8a3',
      "font:600 13px/1.4 -apple-system,system-ui,'Segoe UI',Roboto,sans-serif",
      'padding:8px 16px', 'text-align:center', 'box-shadow:0 1px 0 rgba(0,0,0,0.25)'
    ].join(';');
    var dot = document.createElement('span');
    dot.style.cssText =
      'width:8px;height:8px;border-radius:50%;background:#ffc107;flex:0 0 auto';
    var text = document.createElement('span');
    text.textContent = 'Reconnexion en cours\u2026 votre \u00e9preuve continue.';
    banner.appendChild(dot);
    banner.appendChild(text);
    (document.body || document.documentElement).appendChild(banner);
  }

  function removeBanner() {
    var banner = document.getElementById(BANNER_ID);
    if (banner && banner.parentNode) banner.parentNode.removeChild(banner);
  }

  function schedule(delay) {
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(check, delay);
  }

  function probe() {
    var url = '/favicon.ico?__vx_ping=' + Date.now();
    var options = { method: 'HEAD', cache: 'no-store' };
    var controller = typeof AbortController === 'function' ? new AbortController() : null;
    if (controller) options.signal = controller.signal;
    return new Promise(function (resolve) {
      var settled = false;
      function settle(ok) {
        if (settled) return;
        settled = true;
        clearTimeout(deadline);
        resolve(ok);
      }
      var deadline = setTimeout(function () {
        if (controller) controller.abort();
        settle(false);
      }, PROBE_TIMEOUT_MS);
      try {
        fetch(url, options).then(function () { settle(true); },
                                 function () { settle(false); });
      } catch (e) {
        settle(false);
      }
    });
  }

  function check() {
    timer = null;
    probe().then(function (ok) {
      if (ok) {
        failures = 0;
        try { removeBanner(); } catch (e) {}
        schedule(HEALTHY_MS);
      } else {
        failures += 1;
        if (failures >= FAILURES_BEFORE_BANNER) {
          try { showBanner(); } catch (e) {}
        }
        schedule(FAILING_MS);
      }
    });
  }

  window.addEventListener('offline', function () { schedule(0); });
  window.addEventListener('online', function () { schedule(0); });
  schedule(HEALTHY_MS);
})();
