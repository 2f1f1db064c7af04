// The front page of window "main": account, device id, updates and the granted folders with a
// small view into them. Every call goes through the shell's entry point, and every rejection's
// message is shown to the user where the action was started.
(function () {
  'use strict';

  var internals = window.__TALVENMIR_INTERNALS__;

  function $(id) { return document.getElementById(id); }

  function call(cmd, args) {
    if (!internals || typeof internals.invoke !== 'function') {
      return Promise.reject({ message: 'This page works only inside the Talvenmir app.' });
    }
    return internals.invoke(cmd, args || {});
  }

  // A rejection is a {code, message} object, a plain text, or an error of the page itself.
  function messageOf(reason) {
    if (typeof reason === 'string' && reason) return reason;
    if (reason && typeof reason.message === 'string' && reason.message) return reason.message;
    return 'The action failed.';
  }

  function showError(el, reason) {
    el.textContent = messageOf(reason);
    el.hidden = false;
  }

  function clearError(el) {
    el.textContent = '';
    el.hidden = true;
  }

  // Disables the button while its call runs, so a double click sends one call.
  function withButton(button, run) {
    button.disabled = true;
    var done = function () { button.disabled = false; };
    return run().then(function (value) { done(); return value; }, function (reason) { done(); throw reason; });
  }

  function formatBytes(n) {
    if (typeof n !== 'number') return '';
    var units = ['bytes', 'KB', 'MB', 'GB', 'TB'];
    var i = 0;
    while (n >= 1000 && i < units.length - 1) { n /= 1000; i += 1; }
    return (i === 0 ? String(n) : n.toFixed(n < 10 ? 1 : 0)) + ' ' + units[i];
  }

  function plural(n, one, many) {
    return Number(n).toLocaleString() + ' ' + (n === 1 ? one : many);
  }

  function el(tag, attrs, text) {
    var node = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) { node.setAttribute(k, attrs[k]); });
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function button(label, onClick, className) {
    var b = el('button', { type: 'button' }, label);
    if (className) b.className = className;
    b.addEventListener('click', onClick);
    return b;
  }

  // ---- Account and device ----

  var signInState = $('sign-in-state');
  var signIn = $('sign-in');
  var signInCancel = $('sign-in-cancel');
  var signOut = $('sign-out');
  var accountError = $('account-error');
  var signInManual = $('sign-in-manual');
  var signInAddress = $('sign-in-address');
  var signInTimer = null;
  var signingIn = false;  // from the sign-in button until the attempt ends

  function showSignedIn(signedIn) {
    signInState.textContent = signedIn ? 'You are signed in.' : 'You are not signed in.';
    signIn.hidden = signedIn;
    signOut.hidden = !signedIn;
    signInCancel.hidden = true;
    signInManual.hidden = true;
  }

  function refreshAccount() {
    return call('session_get').then(function (token) {
      showSignedIn(typeof token === 'string' && token.length > 0);
    }, function (reason) {
      signInState.textContent = 'Talvenmir could not tell whether you are signed in.';
      signIn.hidden = false;
      signOut.hidden = true;
      signInCancel.hidden = true;
      showError(accountError, reason);
    });
  }

  function stopWaiting() {
    if (signInTimer !== null) window.clearTimeout(signInTimer);
    signInTimer = null;
  }

  function endSignIn() {
    stopWaiting();
    signingIn = false;
    signInManual.hidden = true;
  }

  function waitForBrowser() {
    signInTimer = window.setTimeout(function () {
      call('sign_in_take').then(function (result) {
        if (result === null || result === undefined) {
          if (signInTimer !== null) waitForBrowser();
          return;
        }
        endSignIn();
        // The code is for the service's web interface to exchange for a session; this page has
        // no session to make of it, so it says so rather than claim a sign-in.
        signInState.textContent = 'Your browser sent the sign-in back to Talvenmir. You are not signed ' +
          'in: the service\'s web interface finishes a sign-in, and this built-in page cannot.';
        signInCancel.hidden = true;
        signIn.hidden = false;
      }, function (reason) {
        endSignIn();
        signInCancel.hidden = true;
        signIn.hidden = false;
        signInState.textContent = 'The sign-in did not finish.';
        showError(accountError, reason);
      });
    }, 1000);
  }

  signIn.addEventListener('click', function () {
    clearError(accountError);
    signInManual.hidden = true;
    signingIn = true;
    withButton(signIn, function () { return call('sign_in_begin'); }).then(function () {
      signInState.textContent = 'Finish the sign-in in your browser, then come back here.';
      signIn.hidden = true;
      signInCancel.hidden = false;
      stopWaiting();
      waitForBrowser();
    }, function (reason) {
      signingIn = false;
      showError(accountError, reason);
    });
  });

  // The app tells this page whether a browser was started for an address. While a sign-in
  // waits, its address is shown here whole either way: with no browser it must be opened by
  // hand, and a browser's address bar may show only its start, without the state that the link
  // coming back has to carry.
  function showAddress(e, opened) {
    var address = e && typeof e.detail === 'string' ? e.detail : '';
    if (!signingIn || address.indexOf('/desktop/sign-in?') < 0) return;
    $('sign-in-manual-words').textContent = opened
      ? 'Your browser was asked to open this sign-in address; to sign in with another browser, open it there:'
      : 'No browser has opened. To sign in, open this address in your browser:';
    signInAddress.value = address;
    signInManual.hidden = false;
  }
  window.addEventListener('talvenmir:browser-opened', function (e) { showAddress(e, true); });
  window.addEventListener('talvenmir:browser-failed', function (e) { showAddress(e, false); });

  $('sign-in-copy').addEventListener('click', function () {
    signInAddress.focus();
    signInAddress.select();
    var copied = false;
    try { copied = document.execCommand('copy'); } catch (err) { copied = false; }
    if (!copied && navigator.clipboard) navigator.clipboard.writeText(signInAddress.value).catch(function () {});
  });

  signInCancel.addEventListener('click', function () {
    clearError(accountError);
    endSignIn();
    withButton(signInCancel, function () { return call('sign_in_cancel'); })
      .then(refreshAccount, function (reason) { showError(accountError, reason); });
  });

  signOut.addEventListener('click', function () {
    clearError(accountError);
    withButton(signOut, function () { return call('session_clear'); })
      .then(refreshAccount, function (reason) { showError(accountError, reason); });
  });

  function loadDeviceId() {
    call('device_id').then(function (id) {
      $('device-id').textContent = String(id);
    }, function (reason) {
      $('device-id').textContent = 'unknown';
      showError(accountError, reason);
    });
  }

  // ---- Updates ----

  var updateState = $('update-state');
  var updateProgress = $('update-progress');
  var updateCheck = $('update-check');
  var updateDownload = $('update-download');
  var updateInstall = $('update-install');
  var updateError = $('update-error');
  var updateTimer = null;

  function describeUpdate(s) {
    var v = s.version;
    var step = s.error && s.error.step;
    if (s.channel === 'none') return 'Updates are turned off for this copy of Talvenmir.';
    switch (s.phase) {
      case 'idle':
        if (step === 'check') return 'The update check did not finish.';
        return s.checked ? 'Talvenmir is up to date.' : 'No update is on offer yet.';
      case 'available':
        if (step === 'check') return 'The update check did not finish.';
        return v ? 'Version ' + v + ' is available.' : 'Talvenmir is up to date.';
      case 'downloading': return 'Downloading ' + (v ? 'version ' + v : 'the update') + '…';
      case 'ready': return (v ? 'Version ' + v : 'The update') + ' is ready to install.';
      case 'installing': return 'Installing the update…';
      case 'failed':
        if (step === 'check') return 'The update check did not finish.';
        if (step === 'install') return 'The update could not be installed. You can try again.';
        return 'The download did not finish. You can try again.';
      default: return 'Update status: ' + String(s.phase);
    }
  }

  function showUpdate(s) {
    if (!s || typeof s !== 'object') return;
    updateState.textContent = describeUpdate(s);
    if (typeof s.running === 'string' && s.running) {
      $('version').textContent = s.running;
      $('version-line').hidden = false;
    }
    // Why the last step did not finish, as the program said it.
    if (s.error && typeof s.error.message === 'string' && s.error.message) showError(updateError, s.error.message);
    else clearError(updateError);
    var on = s.channel !== 'none';
    var phase = s.phase;
    updateCheck.hidden = !on || !(phase === 'idle' || phase === 'available' || phase === 'failed');
    updateDownload.hidden = !on || !s.version || !(phase === 'available' || phase === 'failed');
    updateInstall.hidden = !on || phase !== 'ready';
    var showBar = phase === 'downloading' || phase === 'ready';
    updateProgress.hidden = !showBar;
    if (showBar) {
      var percent = typeof s.percent === 'number' ? s.percent : 0;
      // A download that has not said its length stays at 0 until it ends: show it as busy.
      if (phase === 'downloading' && percent === 0) updateProgress.removeAttribute('value');
      else updateProgress.value = percent;
      updateProgress.textContent = percent + '%';
    }
    if (updateTimer !== null) window.clearTimeout(updateTimer);
    updateTimer = null;
    if (phase === 'downloading' || phase === 'installing') {
      updateTimer = window.setTimeout(refreshUpdate, 1000);
    }
  }

  function refreshUpdate() {
    updateTimer = null;
    return call('update_state').then(showUpdate, function (reason) {
      updateState.textContent = 'The update status is not known.';
      updateCheck.hidden = false;
      showError(updateError, reason);
    });
  }

  function updateAction(b, cmd) {
    b.addEventListener('click', function () {
      clearError(updateError);
      withButton(b, function () { return call(cmd); })
        .then(showUpdate, function (reason) { showError(updateError, reason); });
    });
  }
  updateAction(updateCheck, 'update_check');
  updateAction(updateDownload, 'update_download');
  updateAction(updateInstall, 'update_install');

  // ---- Folders ----

  var folders = $('folders');
  var foldersEmpty = $('folders-empty');
  var foldersNote = $('folders-note');
  var foldersError = $('folders-error');
  var addFolder = $('add-folder');

  function note(text) {
    foldersNote.textContent = text;
    foldersNote.hidden = !text;
  }

  function folderRow(g) {
    var li = el('li');
    var who = el('div', { class: 'who' });
    var name = el('div', { class: 'name' }, g.name);
    var badge = el('span', { class: 'badge' }, 'Not found');
    badge.hidden = g.available;
    name.appendChild(badge);
    who.appendChild(name);
    who.appendChild(el('div', { class: 'path', title: g.pathHint }, g.pathHint));
    li.appendChild(who);

    var actions = el('div', { class: 'actions' });
    var open = button('Open', function () { openFolder(g); });
    open.setAttribute('aria-label', 'Open ' + g.name);
    open.hidden = !g.available;
    var check = button('Check', function () {
      clearError(foldersError);
      withButton(check, function () { return call('folder_info', { grantId: g.grantId }); }).then(function (info) {
        var available = !!(info && info.available);
        badge.hidden = available;
        open.hidden = !available;
        note(available ? '“' + g.name + '” is available.' : '“' + g.name + '” cannot be found where it was.');
        // A view into a folder that is gone would go on showing what it held.
        if (!available && browsing && browsing.grant.grantId === g.grantId) closeBrowser();
      }, function (reason) { showError(foldersError, reason); });
    });
    check.setAttribute('aria-label', 'Check ' + g.name);
    var forget = button('Forget', function () {
      clearError(foldersError);
      withButton(forget, function () { return call('forget_grant', { grantId: g.grantId }); }).then(function () {
        note('Talvenmir no longer has access to “' + g.name + '”. Nothing in the folder was changed.');
        if (browsing && browsing.grant.grantId === g.grantId) closeBrowser();
        return loadFolders();
      }, function (reason) { showError(foldersError, reason); });
    }, 'danger');
    forget.setAttribute('aria-label', 'Forget ' + g.name);
    actions.appendChild(open);
    actions.appendChild(check);
    actions.appendChild(forget);
    li.appendChild(actions);
    return li;
  }

  function loadFolders() {
    return call('list_grants').then(function (grants) {
      folders.textContent = '';
      var list = Array.isArray(grants) ? grants : [];
      list.forEach(function (g) { folders.appendChild(folderRow(g)); });
      foldersEmpty.hidden = list.length > 0;
    }, function (reason) {
      showError(foldersError, reason);
    });
  }

  addFolder.addEventListener('click', function () {
    clearError(foldersError);
    note('');
    withButton(addFolder, function () { return call('pick_folder', {}); }).then(function (pick) {
      if (!pick) return undefined;
      var text = 'Added “' + pick.name + '”';
      if (typeof pick.fileCount === 'number') {
        text += ': ' + (pick.countedAll ? '' : 'at least ') + plural(pick.fileCount, 'file', 'files') +
          ', ' + formatBytes(pick.totalBytes);
      }
      text += '.';
      if (pick.skippedSensitive > 0) {
        text += ' ' + plural(pick.skippedSensitive, 'private item was', 'private items were') + ' left out.';
      }
      note(text);
      return loadFolders();
    }, function (reason) { showError(foldersError, reason); });
  });

  // ---- A view into one folder ----

  var browser = $('browser');
  var browserTitle = $('browser-title');
  var crumbs = $('crumbs');
  var entries = $('entries');
  var entriesNote = $('entries-note');
  var browserError = $('browser-error');
  var preview = $('preview');
  var previewTitle = $('preview-title');
  var previewNote = $('preview-note');
  var previewError = $('preview-error');
  var PREVIEW_CHARS = 20000;

  var browsing = null;  // {grant, path}
  var generation = 0;   // answers of an older view are dropped

  function closeBrowser() {
    browsing = null;
    generation += 1;
    browser.hidden = true;
  }

  function resetPreview() {
    previewTitle.textContent = 'Choose a file to see its text.';
    preview.hidden = true;
    preview.textContent = '';
    previewNote.textContent = '';
    clearError(previewError);
  }

  function openFolder(grant) {
    browsing = { grant: grant, path: '' };
    browserTitle.textContent = grant.name;
    browser.hidden = false;
    resetPreview();
    showPath('');
    browser.scrollIntoView({ behavior: 'smooth', block: 'start' });
  }

  function nameOf(path) {
    var i = path.lastIndexOf('/');
    return i < 0 ? path : path.slice(i + 1);
  }

  function drawCrumbs(path) {
    crumbs.textContent = '';
    // At the folder itself the title already says where we are.
    crumbs.parentNode.hidden = !path;
    var parts = path ? path.split('/') : [];
    var items = [{ label: browsing.grant.name, path: '' }];
    parts.forEach(function (p, i) { items.push({ label: p, path: parts.slice(0, i + 1).join('/') }); });
    items.forEach(function (item, i) {
      var li = el('li');
      if (i === items.length - 1) {
        li.appendChild(el('span', { 'aria-current': 'location' }, item.label));
      } else {
        li.appendChild(button(item.label, function () { showPath(item.path); }, 'link'));
      }
      crumbs.appendChild(li);
    });
  }

  function showPath(path) {
    if (!browsing) return;
    browsing.path = path;
    var mine = ++generation;
    var grantId = browsing.grant.grantId;
    clearError(browserError);
    drawCrumbs(path);
    entries.textContent = '';
    entriesNote.textContent = 'Loading…';
    call('list', { grantId: grantId, path: path, depth: 1 }).then(function (result) {
      if (mine !== generation) return;
      var list = (result && Array.isArray(result.entries)) ? result.entries.slice() : [];
      list.sort(function (a, b) {
        if (a.dir !== b.dir) return a.dir ? -1 : 1;
        return nameOf(a.path).localeCompare(nameOf(b.path));
      });
      list.forEach(function (entry) { entries.appendChild(entryRow(entry)); });
      var parts = [];
      parts.push(list.length === 0 ? 'This folder is empty.' : plural(list.length, 'item', 'items') + '.');
      if (result && result.ceiling) parts.push('The folder holds more than Talvenmir lists at once.');
      else if (result && result.total > list.length) parts.push('Only the first ' + list.length + ' are shown.');
      if (result && result.skippedSensitive > 0) {
        parts.push(plural(result.skippedSensitive, 'private item is', 'private items are') + ' not shown.');
      }
      entriesNote.textContent = parts.join(' ');
    }, function (reason) {
      if (mine !== generation) return;
      entriesNote.textContent = '';
      showError(browserError, reason);
    });
  }

  function entryRow(entry) {
    var li = el('li');
    li.appendChild(el('span', { class: 'kind', 'aria-hidden': 'true' }, entry.dir ? '▸' : '·'));
    var label = nameOf(entry.path) + (entry.dir ? '/' : '');
    li.appendChild(button(label, function () {
      if (entry.dir) {
        resetPreview();
        showPath(entry.path);
      } else {
        Array.prototype.forEach.call(entries.children, function (row) { row.classList.remove('current'); });
        li.classList.add('current');
        showFile(entry.path);
      }
    }, 'link'));
    if (!entry.dir) li.appendChild(el('span', { class: 'size' }, formatBytes(entry.size)));
    return li;
  }

  function showFile(path) {
    if (!browsing) return;
    var mine = generation;
    clearError(previewError);
    previewTitle.textContent = nameOf(path);
    preview.hidden = true;
    previewNote.textContent = 'Reading…';
    call('read_text', { grantId: browsing.grant.grantId, path: path, offset: 0, max: PREVIEW_CHARS })
      .then(function (slice) {
        if (mine !== generation) return;
        preview.textContent = slice.text;
        preview.hidden = false;
        previewNote.textContent = slice.end < slice.total
          ? 'Showing the first ' + Number(slice.end).toLocaleString() + ' of ' +
            Number(slice.total).toLocaleString() + ' characters.'
          : '';
      }, function (reason) {
        if (mine !== generation) return;
        previewNote.textContent = '';
        // Beside the list, not above it: the list stays where the user was pointing.
        showError(previewError, reason);
      });
  }

  $('browser-close').addEventListener('click', closeBrowser);

  // ---- Start ----

  // The account check starts the keyring service when it is not running yet, which takes a few
  // hundred milliseconds and holds back the page's load: it waits until the page is shown.
  if (document.readyState === 'complete') refreshAccount();
  else window.addEventListener('load', function () { window.setTimeout(refreshAccount, 0); });
  loadDeviceId();
  refreshUpdate();
  loadFolders();
})();
