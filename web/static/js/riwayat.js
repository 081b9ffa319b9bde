// History page: deleting a stored session asks first, and sends once.
(function () {
  'use strict';

  document.addEventListener('DOMContentLoaded', () => {
    for (const form of document.querySelectorAll('form[data-konfirmasi]')) {
      let terkirim = false;
      form.addEventListener('submit', (e) => {
        if (terkirim || !window.confirm(form.dataset.konfirmasi)) {
          e.preventDefault();
          return;
        }
        terkirim = true;
      });
    }
  });
})();
