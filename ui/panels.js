'use strict';
// The drawer with its panels, and the close dialog.

// ---- Panels ----------------------------------------------------------------------------
const PANEL_TITLES = {
  mods: 'Mods', bookmarks: 'Lesezeichen', import: 'Import', extensions: 'Erweiterungen',
  settings: 'Einstellungen',
};
// Contents of the panels by name; a panel without one shows an empty body.
const panelRenderers = {};
function panelTitle(name) {
  if (name === 'workspace') return editWs == null ? 'Neue Arbeitsfläche' : 'Arbeitsfläche bearbeiten';
  return PANEL_TITLES[name] || '';
}
function renderPanel() {
  if (!panel) return;
  const body = $('drawer-body');
  if (panel === 'workspace' && body.contains(document.activeElement) &&
      document.activeElement.tagName === 'INPUT') {
    return;  // typing in the name field is never lost to a push
  }
  $('drawer-title').textContent = panelTitle(panel);
  const top = body.scrollTop;
  const render = panelRenderers[panel];
  body.innerHTML = render ? render() : '';
  body.scrollTop = top;
}
function openPanel(name, wsIndex) {
  if (name !== 'workspace' && panel === name) {
    closePanel();
    return;
  }
  panel = name;
  editWs = name === 'workspace' && typeof wsIndex === 'number' ? wsIndex : null;
  $('drawer').hidden = false;
  document.querySelectorAll('.side-btn[data-panel]').forEach((b) =>
    b.classList.toggle('active', b.dataset.panel === name));
  if (name === 'import') send('refreshSources');
  $('drawer-body').scrollTop = 0;
  renderPanel();
}
function closePanel() {
  panel = null;
  editWs = null;
  $('drawer').hidden = true;
  $('drawer-body').innerHTML = '';
  document.querySelectorAll('.side-btn.active').forEach((b) => b.classList.remove('active'));
}


// ---- Close dialog ----------------------------------------------------------------------
function askClose() {
  $('close-remember').checked = false;
  $('modal').hidden = false;
  $('close-keep').focus();
}
$('close-keep').addEventListener('click', () =>
  send('closeAnswer', { keep: true, remember: $('close-remember').checked }));
$('close-discard').addEventListener('click', () =>
  send('closeAnswer', { keep: false, remember: $('close-remember').checked }));
$('close-cancel').addEventListener('click', () => {
  $('modal').hidden = true;
  send('closeCancel');
});
