// The result page: the outcome of a fax request in words, from the query of
// the extension's redirect (Faxno, Title, Error, FaxError, ErrorText). Every
// value is shown with textContent, never as HTML.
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
    23: "The fax could not be sent: the fax service refused the document, or the number did not answer.",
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

  const q = queryValues(window.location.search);
  const uploadCode = Number.parseInt(q.Error ?? "", 10);
  const faxCode = Number.parseInt(q.FaxError ?? "", 10);
  const known = Number.isInteger(uploadCode) && Number.isInteger(faxCode);
  const success = known && uploadCode === 0 && faxCode === 0;

  const outcome = document.getElementById("outcome");
  outcome.classList.add(success ? "good" : "bad");
  if (!known) {
    outcome.textContent = "No result to show.";
    set("explanation", "This page shows the result of a fax request; start one on the upload page.");
  } else if (success) {
    outcome.textContent = "Your fax has been sent.";
    set("explanation", "The receiving machine has every page. It appears under Received faxes.");
  } else if (uploadCode !== 0) {
    outcome.textContent = "The document could not be received.";
    set("explanation", explain(UPLOAD_CODES, uploadCode, "upload") + " No fax was sent.");
  } else {
    outcome.textContent = "The fax could not be sent.";
    set("explanation", explain(FAX_CODES, faxCode, "fax"));
  }

  set("faxno", q.Faxno || "(none)");
  set("title", q.Title || "(none)");
  set("upload", known ? uploadCode + ": " + explain(UPLOAD_CODES, uploadCode, "upload") : "");
  set("fax", known ? faxCode + ": " + explain(FAX_CODES, faxCode, "fax") : "");
  const errorText = (q.ErrorText || "").trim();
  if (errorText) {
    set("error-text", errorText);
    document.getElementById("error-text").hidden = false;
    document.getElementById("error-text-label").hidden = false;
  }
})();
