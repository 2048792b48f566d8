// Marks search terms in a text the way the server matches them: case-insensitive, and only where
// no letter, digit or "_" touches the term on either side. Builds DOM nodes (never HTML text).
(function () {
  'use strict';
  function escape(s) { return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'); }
  function pattern(terms) {
    var parts = (terms || []).filter(function (t) { return t; })
      .sort(function (a, b) { return b.length - a.length; }).map(escape);
    if (!parts.length) return null;
    return new RegExp('(?<![\\p{L}\\p{N}_])(?:' + parts.join('|') + ')(?![\\p{L}\\p{N}_])', 'giu');
  }
  // Appends `text` to `parent`, with every match of `terms` in a <mark>.
  function appendMarked(parent, text, terms) {
    var re = pattern(terms);
    var source = text.normalize('NFC');
    if (!re) { parent.appendChild(document.createTextNode(source)); return; }
    var last = 0;
    source.replace(re, function (m, offset) {
      if (offset > last) parent.appendChild(document.createTextNode(source.slice(last, offset)));
      var mark = document.createElement('mark');
      mark.textContent = m;
      parent.appendChild(mark);
      last = offset + m.length;
      return m;
    });
    if (last < source.length) parent.appendChild(document.createTextNode(source.slice(last)));
  }
  window.TessaryMarks = { appendMarked: appendMarked };
})();
