(function () {
  try {
    var message = __VX_MESSAGE__;
    var background = __VX_BACKGROUND__;
    var duration = __VX_DURATION__;
    var TOAST_ID = 'vx-dl-toast';
    var previous = document.getElementById(TOAST_ID);
    if (previous && previous.parentNode) previous.parentNode.removeChild(previous);
    var toast = document.createElement('div');
    toast.id = TOAST_ID;
    toast.textContent = message;
    toast.style.cssText = [
      'position:fixed', 'left:50%', 'transform:translateX(-50%)', 'bottom:24px',
      'max-width:80vw', 'overflow-wrap:anywhere', 'padding:12px 20px', 'color:#e6edf6',
      'font-weight:500', 'font-size:14px', 'line-height:1.5',
      "font-family:-apple-system, system-ui, 'Segoe UI', Roboto, sans-serif",
      'border-radius:8px', 'box-shadow:0 6px 24px rgba(0,0,0,0.35)',
      'z-index:2147483647', 'pointer-events:none'
    ].join(';');
    toast.style.background = background;
    document.body.appendChild(toast);
    setTimeout(function () {
      if (document.getElementById(TOAST_ID) === toast && toast.parentNode) {
        toast.parentNode.removeChild(toast);
      }
    }, duration);
  } catch (e) {}
})();
