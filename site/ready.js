// The result page: the outcome of a fax request in words. The extension's
// redirect carries Faxno, Title, Error, FaxError and ErrorText; what happened
// on the call (busy, no answer, cut off after page n, a file type that cannot
// be faxed, cancelled...) comes from /outcome, asked by the session
// identifier that the upload page kept in this tab. Without it the codes are
// explained. Every value is shown with textContent, never as HTML.
"use strict";

(function () {
  const UPLOAD_CODES = {
    0: "The document was received whole.",
    1: "The server ran out of memory while receiving the document.",
    2: "The server could not write the document to its disk.",
    3: "The server could not store the document (the session or file name is not usable, or the file is in use).",
    4: "The upload did not contain a document: no file part was found in what arrived.",
    5: "The upload was not sent as a form with a file (the request had no multipart boundary).",
    6: "The upload was cut off before the whole document arrived.",
    7: "The server could not clean up the session's files in time.",
  };
  const FAX_CODES = {
    0: "The fax was sent successfully.",
    7: "The server could not remove the fax's files in time.",
    23: "The fax could not be sent: the fax service refused the document, or the call failed.",
    25: "The fax was aborted.",
    26: "The fax service stopped before the fax was sent.",
    27: "The fax line was switched off.",
  };

  // Values arrive percent-encoded as bytes; the browser sent file names as
  // UTF-8, other texts are the server's 8-bit code page.
  function decode(value) {
    const bytes = [];
    for (let i = 0; i < value.length; i++) {
      const c = value[i];
      if (c === "%" && /^[0-9a-fA-F]{2}$/.test(value.substr(i + 1, 2))) {
        bytes.push(parseInt(value.substr(i + 1, 2), 16));
        i += 2;
      } else {
        const code = value.charCodeAt(i);
        bytes.push(code < 256 ? code : 63);
      }
    }
    const data = new Uint8Array(bytes);
    try {
      return new TextDecoder("utf-8", { fatal: true }).decode(data);
    } catch (e) {
      return new TextDecoder("windows-1252").decode(data);
    }
  }

  // Split by hand: URLSearchParams would turn "+" into a space, and a fax
  // number may start with "+".
  function queryValues(search) {
    const values = {};
    for (const pair of search.replace(/^\?/, "").split("&")) {
      if (!pair) continue;
      const eq = pair.indexOf("=");
      const key = eq < 0 ? pair : pair.slice(0, eq);
      values[key] = decode(eq < 0 ? "" : pair.slice(eq + 1));
    }
    return values;
  }

  function explain(table, code, kind) {
    if (Object.prototype.hasOwnProperty.call(table, code)) return table[code];
    return "Unknown " + kind + " code.";
  }

  function set(id, text) {
    document.getElementById(id).textContent = text;
  }

  function showRow(id, text) {
    set(id, text);
    document.getElementById(id).hidden = false;
    document.getElementById(id + "-label").hidden = false;
  }

  function duration(seconds) {
    const s = Math.round(seconds);
    if (s < 60) return s + " s";
    return Math.floor(s / 60) + " min" + (s % 60 ? " " + (s % 60) + " s" : "");
  }

  const q = queryValues(window.location.search);
  const uploadCode = Number.parseInt(q.Error ?? "", 10);
  const faxCode = Number.parseInt(q.FaxError ?? "", 10);
  const known = Number.isInteger(uploadCode) && Number.isInteger(faxCode);
  const success = known && uploadCode === 0 && faxCode === 0;
  const outcome = document.getElementById("outcome");

  function showCodes() {
    outcome.classList.add(success ? "good" : "bad");
    let title = "fax result";
    if (!known) {
      outcome.textContent = "No result to show.";
      set("explanation", "This page shows the result of a fax request; start one on the upload page.");
    } else if (success) {
      outcome.textContent = "Your fax has been sent.";
      set("explanation", "The receiving machine has every page. It appears under Received faxes.");
      title = "Fax sent";
    } else if (uploadCode !== 0) {
      outcome.textContent = "The document could not be received.";
      set("explanation", explain(UPLOAD_CODES, uploadCode, "upload") + " No fax was sent.");
      title = "Not sent: upload failed";
    } else {
      outcome.textContent = "The fax could not be sent.";
      set("explanation", explain(FAX_CODES, faxCode, "fax"));
      title = "Not sent";
    }
    document.title = "Tormalin: " + title;
  }

  function showOutcome(o) {
    outcome.classList.remove("good", "bad");
    outcome.classList.add(o.good ? "good" : "bad");
    outcome.textContent = o.headline;
    set("explanation", o.detail);
    if (o.pages > 0) showRow("pages", o.good ? String(o.pages) : o.pagesSent + " of " + o.pages + " sent");
    if (o.lineSeconds > 0) showRow("line", duration(o.lineSeconds));
    if (o.remoteId) showRow("remote", o.remoteId);
    document.title = "Tormalin: " + o.title;
  }

  set("faxno", q.Faxno || "(none)");
  set("title", q.Title || "(none)");
  if (known) set("codes", "Result codes: upload " + uploadCode + ", fax " + faxCode + ".");
  const errorText = (q.ErrorText || "").trim();
  if (errorText) showRow("error-text", errorText);

  let session = null;
  try { session = sessionStorage.getItem("tormalin.session"); } catch (e) { /* storage off */ }
  showCodes();
  // An upload that failed never reached the fax service: the codes say all.
  if (!known || uploadCode !== 0 || !session) return;

  let tries = 0;
  async function ask() {
    try {
      const response = await fetch("outcome?Session=" + encodeURIComponent(session), { cache: "no-store" });
      if (response.ok) {
        const state = await response.json();
        // A session kept from another request of this tab is not this page's.
        if (state.number && q.Faxno && state.number !== q.Faxno) return;
        if (state.outcome) {
          showOutcome(state.outcome);
          console.log("outcome " + JSON.stringify(state.outcome));
          return;
        }
      } else if (response.status === 404) {
        return;  // another tab's session, or one from before the server's list
      }
    } catch (e) { /* try again */ }
    // The redirect can come a moment before the host has read the last log line.
    if (++tries < 20) setTimeout(ask, 250);
  }
  ask();
})();
