// Settings page tabs. The page opens on "Perangkat"; "#pembaruan" in the address, or the query
// update=wajib that the mandatory-update gate redirects with, opens "Pembaruan". Each tab's own
// script listens for the "tab-setting" event (detail: the tab's name) to know when it is shown,
// so it only polls while the shooter looks at it.
(function () {
  'use strict';

  function tabs() {
    return Array.from(document.querySelectorAll('.tab-tab [role="tab"]'));
  }

  function pilihTab(nama, { fokus = false, ubahAlamat = true } = {}) {
    let dipilih = null;
    for (const tab of tabs()) {
      const aktif = tab.dataset.tab === nama;
      tab.setAttribute('aria-selected', aktif ? 'true' : 'false');
      tab.tabIndex = aktif ? 0 : -1;
      const panel = document.getElementById(tab.getAttribute('aria-controls'));
      if (panel) panel.hidden = !aktif;
      if (aktif) dipilih = tab;
    }
    if (!dipilih) return;
    if (fokus) dipilih.focus();
    if (ubahAlamat) history.replaceState(null, '', location.pathname + location.search + '#' + nama);
    document.dispatchEvent(new CustomEvent('tab-setting', { detail: nama }));
  }

  function tabAwal() {
    const hash = location.hash.replace('#', '');
    if (tabs().some((t) => t.dataset.tab === hash)) return hash;
    if (new URLSearchParams(location.search).get('update') === 'wajib') return 'pembaruan';
    return 'perangkat';
  }

  function tabAktif() {
    const tab = tabs().find((t) => t.getAttribute('aria-selected') === 'true');
    return tab ? tab.dataset.tab : null;
  }

  window.VorelinSetting = { pilihTab, tabAktif };

  document.addEventListener('DOMContentLoaded', () => {
    const daftar = tabs();
    daftar.forEach((tab, i) => {
      tab.addEventListener('click', () => pilihTab(tab.dataset.tab));
      // Arrow keys move between tabs, as in any tab strip.
      tab.addEventListener('keydown', (e) => {
        const arah = e.key === 'ArrowRight' ? 1 : e.key === 'ArrowLeft' ? -1 : 0;
        if (!arah) return;
        e.preventDefault();
        const lain = daftar[(i + arah + daftar.length) % daftar.length];
        pilihTab(lain.dataset.tab, { fokus: true });
      });
    });
    pilihTab(tabAwal(), { ubahAlamat: false });
  });
})();
