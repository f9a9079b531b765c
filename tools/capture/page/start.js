// Starts the flame-graph page, as the body's last script: starts the viewer
// and hands it the profile embedded in the page, shows what the page should say about the capture, and says in
// plain text when the browser cannot draw the flame graph.
(function () {
  'use strict';
  var marker = 'ovk-embedded-profile';
  var page = (window.ovkPage = { webgl: false, handedOver: false });

  try {
    var canvas = document.createElement('canvas');
    page.webgl = !!canvas.getContext('webgl');
  } catch (e) {
    page.webgl = false;
  }

  function readJson(id) {
    var element = document.getElementById(id);
    return element ? JSON.parse(element.textContent) : null;
  }

  function showNotes() {
    var notes = readJson('ovk-notes') || [];
    var box = document.createElement('details');
    box.id = 'ovk-about';
    var summary = document.createElement('summary');
    summary.textContent = 'About this profile';
    box.appendChild(summary);
    notes.forEach(function (note) {
      var line = document.createElement('p');
      line.textContent = note;
      box.appendChild(line);
    });
    document.body.appendChild(box);
  }

  function showNoWebGL() {
    while (document.body.firstChild)
      document.body.removeChild(document.body.firstChild);
    var box = document.createElement('div');
    box.id = 'ovk-no-webgl';
    var heading = document.createElement('h1');
    heading.textContent = 'This browser cannot draw the flame graph';
    var text = document.createElement('p');
    text.textContent =
      'The page draws with WebGL, which this browser does not offer or has turned off. ' +
      'Open it in a browser with WebGL (hardware acceleration on), or read Report.folded.txt ' +
      'beside it with another flame-graph tool.';
    box.appendChild(heading);
    box.appendChild(text);
    document.body.appendChild(box);
  }

  // The viewer's own code is in the page as text; it runs only where it can
  // draw, as the body's last element, where it expects to be.
  function startViewer() {
    var script = document.createElement('script');
    script.textContent = document.getElementById('ovk-viewer').textContent;
    document.body.appendChild(script);
  }

  if (!page.webgl) {
    document.addEventListener('DOMContentLoaded', showNoWebGL);
    return;
  }

  // The viewer loads a local profile only when it starts with
  // #localProfilePath=... in the address, as a script that calls its
  // loadFileFromBase64. The page names a profile there before the viewer
  // starts and hands over its own embedded one when the viewer adds that
  // script, so nothing is fetched and the address is left as it was.
  var address = location.href.split('#')[0];
  function setAddress(url) {
    try {
      history.replaceState(history.state, '', url);
    } catch (e) {
      location.hash = url.indexOf('#') < 0 ? '' : url.slice(url.indexOf('#'));
    }
  }
  setAddress(address + '#localProfilePath=' + marker);
  var head = document.head;
  var append = head.appendChild;
  head.appendChild = function (node) {
    if (!node || node.tagName !== 'SCRIPT' || String(node.src).indexOf(marker) < 0)
      return append.call(this, node);
    head.appendChild = append;
    setAddress(address);
    var bytes = new TextEncoder().encode(document.getElementById('ovk-profile').textContent);
    var binary = '';
    for (var i = 0; i < bytes.length; i += 0x8000)
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    window.speedscope.loadFileFromBase64('profile.speedscope.json', btoa(binary));
    page.handedOver = true;
    return node;
  };
  showNotes();
  startViewer();
})();
