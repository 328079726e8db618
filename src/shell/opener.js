// The external-URL opener's link handling, in the top-level document. A primary-button click on a
// link whose target is "_blank" (or with Control or Shift held), not already cancelled by the page
// and without Command or Option, is cancelled and its address handed to vx.opener.open_url when
// its protocol is one of the opener's, an array that the client fills in.
(function () {
  if (window.__VX_OPENER_INSTALLED__) return;
  Object.defineProperty(window, '__VX_OPENER_INSTALLED__', { value: true });
  var protocols = __VX_OPENER_PROTOCOLS__;
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var el = e.target;
    while (el && !(el.tagName && el.tagName.toUpperCase() === 'A' && el.href)) el = el.parentNode;
    if (!el) return;
    if (!(el.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    var url;
    try { url = new URL(el.href, window.location.href); } catch (err) { return; }
    if (protocols.indexOf(url.protocol) < 0) return;
    e.preventDefault();
    window.__VX_IPC__.invoke('vx.opener.open_url', { url: url.href }).catch(function () {});
  });
})();
