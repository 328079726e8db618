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
    var style = toast.style;
    style.position = 'fixed';
    style.left = '50%';
    style.transform = 'translateX(-50%)';
    style.bottom = '24px';
    style.maxWidth = '80vw';
    style.padding = '12px 20px';
    style.background = background;
    style.color = '#e6edf6';
    style.fontWeight = '500';
    style.fontSize = '14px';
    style.lineHeight = '1.5';
    style.fontFamily = "-apple-system, system-ui, 'Segoe UI', Roboto, sans-serif";
    style.borderRadius = '8px';
    style.boxShadow = '0 6px 24px rgba(0,0,0,0.35)';
    style.zIndex = '2147483647';
    style.pointerEvents = 'none';
    document.body.appendChild(toast);
    setTimeout(function () {
      if (document.getElementById(TOAST_ID) === toast && toast.parentNode) {
        toast.parentNode.removeChild(toast);
      }
    }, duration);
  } catch (e) {}
})();
