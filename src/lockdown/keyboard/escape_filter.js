
(function () {
  if (window.__vxLockdownKeyboardInstalled) return;
  window.__vxLockdownKeyboardInstalled = true;
  var swallowEscape = function (e) {
    if (e.key === 'Escape' || e.code === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      e.stopImmediatePropagation();
      return false;
    }
  };
  document.addEventListener('keydown', swallowEscape, true);
  window.addEventListener('keydown', swallowEscape, true);
})();
