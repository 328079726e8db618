(function () {
  var LOGIN_PATH = '/login';
  var POLL_MS = 250;
  var POLL_LIMIT = 40;
  var AFTER_TOKEN_MS = 200;
  var WATCHDOG_MS = 400;
  var WATCHDOG_TICKS = 1800;
  var realFetch = window.fetch;
  var RealURL = window.URL;

  function warn(text) {
    try { console.warn(text); } catch (e) {}
  }

  function currentPath() {
    try { return window.location.pathname; } catch (e) { return ''; }
  }

  function onLoginPage() {
    return currentPath() === LOGIN_PATH;
  }

  function replacePage(address) {
    try { window.location.replace(address); } catch (e) {}
  }

  function nextDestination() {
    try {
      var next = new URL(window.location.href).searchParams.get('next');
      return next ? next : '/';
    } catch (e) {
      return '/';
    }
  }

  // Where an address from the query or from a server's answer may take the page: the address it
  // resolves to against the page's own, when that is http(s) and of the page's own origin; the
  // origin's root otherwise (another origin, javascript:, data:, blob:, an unreadable address).
  function ownOriginAddress(address) {
    var here = window.location;
    var url = null;
    try { url = new RealURL(address, here.href); } catch (e) {}
    if (url && (url.protocol === 'http:' || url.protocol === 'https:') &&
        url.origin === here.origin) {
      return url.href;
    }
    return here.origin + '/';
  }

  // One native navigation per document, once the destination no longer sends us back to the
  // login page: the session cookie has then reached the network layer.
  function forceNavigation(destination, reason) {
    if (window.__vxGoing) return;
    window.__vxGoing = true;
    destination = ownOriginAddress(destination);
    warn('[vx-login] auth ok (' + reason + ') \u2014 attente synchro cookie\u2026');
    var attempts = 0;

    function retryOrFallBack(withWarning) {
      if (attempts < POLL_LIMIT) {
        setTimeout(attempt, POLL_MS);
        return;
      }
      if (withWarning) warn('[vx-login] timeout synchro cookie, fallback ' + destination);
      replacePage(destination);
    }

    function attempt() {
      attempts += 1;
      var request;
      try {
        request = realFetch.call(window, destination,
                                 { cache: 'no-store', credentials: 'same-origin',
                                   redirect: 'follow' });
      } catch (e) {
        retryOrFallBack(false);
        return;
      }
      request.then(function (response) {
        var finalUrl = response.url || '';
        if (response.ok && finalUrl.indexOf(LOGIN_PATH) === -1) {
          var target = finalUrl ? ownOriginAddress(finalUrl) : destination;
          warn('[vx-login] cookie synchro -> ' + target);
          replacePage(target);
          return;
        }
        retryOrFallBack(true);
      }, function () {
        retryOrFallBack(false);
      });
    }

    attempt();
  }

  // Layer A: a history change away from the login page.
  function wrapHistory(name) {
    try {
      var previous = window.history[name];
      if (typeof previous !== 'function' || previous.__vxWrapped) return;
      var wrapper = function () {
        var before = currentPath();
        var result = previous.apply(window.history, arguments);
        try {
          if (before === LOGIN_PATH) {
            var address = arguments[2];
            var destination = typeof address === 'string' && address !== '' ? address : '/';
            if (destination.indexOf(LOGIN_PATH) === -1) {
              setTimeout(function () {
                if (onLoginPage()) forceNavigation(destination, 'history.' + name);
              }, 0);
            }
          }
        } catch (e) {}
        return result;
      };
      wrapper.__vxWrapped = true;
      window.history[name] = wrapper;
    } catch (e) {}
  }

  function wrapBoth() {
    wrapHistory('pushState');
    wrapHistory('replaceState');
  }

  wrapBoth();
  try {
    window.addEventListener('load', function onLoad() {
      window.removeEventListener('load', onLoad);
      wrapBoth();
    });
  } catch (e) {}

  // Layer B: the password exchange of the login form.
  if (!window.__vxFetchPatch && typeof realFetch === 'function') {
    window.__vxFetchPatch = true;
    var kept = realFetch;
    window.fetch = function (input) {
      var address = '';
      try {
        if (typeof input === 'string') address = input;
        else if (input && input.url !== undefined) address = String(input.url);
      } catch (e) {}
      var promise = kept.apply(this, arguments);
      try {
        if (onLoginPage() && address.indexOf('/auth/v1/token') !== -1 &&
            address.indexOf('grant_type=password') !== -1) {
          promise.then(function (response) {
            if (!response || !response.ok) return;
            setTimeout(function () {
              if (onLoginPage()) forceNavigation(nextDestination(), 'fetch');
            }, AFTER_TOKEN_MS);
          }, function () {});
        }
      } catch (e) {}
      return promise;
    };
  }

  // Layer C: a session token that appears while the login page is shown.
  if (!window.__vxAuthWatchdog) {
    window.__vxAuthWatchdog = true;
    var sessionPresent = function () {
      try {
        for (var i = 0; i < window.localStorage.length; ++i) {
          if (/^sb-.*-auth-token$/.test(window.localStorage.key(i))) return true;
        }
      } catch (e) {}
      try {
        return /sb-[^=;\s]*-auth-token/.test(document.cookie);
      } catch (e) {
        return false;
      }
    };
    var hadSession = sessionPresent();
    var ticks = 0;
    var watchdog = setInterval(function () {
      if (!onLoginPage()) {
        hadSession = sessionPresent();
        return;
      }
      var present = sessionPresent();
      if (present && !hadSession) {
        clearInterval(watchdog);
        forceNavigation(nextDestination(), 'watchdog');
        return;
      }
      hadSession = present;
      ticks += 1;
      if (ticks > WATCHDOG_TICKS) clearInterval(watchdog);
    }, WATCHDOG_MS);
  }
})();
