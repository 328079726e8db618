(function () {
  try {
    Object.defineProperty(window, '__VX_LOCKDOWN__', {
      value: Object.freeze({
        version: "__VX_APP_VERSION__",
        platform: "__VX_PLATFORM_NAME__",
        isLockdown: true
      }),
      writable: false,
      configurable: false,
      enumerable: true
    });
  } catch (e) {}
})();
