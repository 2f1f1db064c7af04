// The control bar shown while Talvenmir uses the computer. It asks for the bar's state,
// draws it, and asks again half a second after each answer or failure; its buttons send the
// user's take over, give back and stop.
(function () {
  'use strict';

  var POLL_MS = 500;
  // Shown only if the main page handed over no words at all.
  var FALLBACK = {
    using: 'Talvenmir is using {app}',
    takeOver: 'Take over',
    giveBack: 'Give back',
    stop: 'Stop',
    hint: 'Press Esc twice to stop',
    paused: 'Paused: you are in control'
  };

  var internals = window.__TALVENMIR_INTERNALS__;
  var bar = document.getElementById('bar');
  var line = document.getElementById('line');
  var hint = document.getElementById('hint');
  var takeOver = document.getElementById('take-over');
  var giveBack = document.getElementById('give-back');
  var stop = document.getElementById('stop');

  var lastDrawn = null;
  var forceRedraw = false;

  function call(cmd, args) {
    if (!internals || typeof internals.invoke !== 'function') {
      return Promise.reject(new Error('unavailable'));
    }
    return internals.invoke(cmd, args);
  }

  function word(words, key) {
    var value = words && typeof words[key] === 'string' ? words[key] : '';
    return value || FALLBACK[key];
  }

  function draw(state) {
    var words = state && state.words;
    var paused = !!(state && state.paused);
    var app = state && typeof state.app === 'string' ? state.app : '';
    var text = word(words, paused ? 'paused' : 'using');
    line.textContent = text.split('{app}').join(app);
    hint.textContent = word(words, 'hint').split('{app}').join(app);
    takeOver.textContent = word(words, 'takeOver');
    giveBack.textContent = word(words, 'giveBack');
    stop.textContent = word(words, 'stop');
    takeOver.hidden = paused;
    giveBack.hidden = !paused;
    bar.classList.toggle('paused', paused);
  }

  function poll() {
    call('computer_bar_state', {})
      .then(function (state) {
        var key = JSON.stringify(state);
        if (forceRedraw || key !== lastDrawn) {
          forceRedraw = false;
          lastDrawn = key;
          draw(state);
        }
      }, function () {
        // The next answer tells; the bar keeps what it shows.
      })
      .then(function () {
        window.setTimeout(poll, POLL_MS);
      });
  }

  function press(event) {
    var action = event.currentTarget.getAttribute('data-action');
    forceRedraw = true;
    call('computer_bar', { action: action }).catch(function () {});
  }

  [takeOver, giveBack, stop].forEach(function (button) {
    button.addEventListener('click', press);
  });

  poll();
})();
