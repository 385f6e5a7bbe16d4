// The upload page: posts the document to the extension with a fresh session
// identifier and shows the session's progress from /status until the
// browser follows the extension's redirect to the result page.
"use strict";

(function () {
  const form = document.getElementById("send-form");
  const faxno = document.getElementById("faxno");
  const documentInput = document.getElementById("document");
  const formError = document.getElementById("form-error");
  const sendButton = document.getElementById("send");
  const card = document.getElementById("progress-card");
  const phaseText = document.getElementById("progress-phase");
  const bar = document.getElementById("progress-bar");
  const text = document.getElementById("progress-text");

  // The upload fills the first part of the bar, the pages the rest.
  const UPLOAD_SHARE = 40;
  const POLL_MS = 300;

  function newSessionId() {
    const bytes = new Uint8Array(12);
    crypto.getRandomValues(bytes);
    return "s" + Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  }

  // The number travels in the query unencoded (the extension does not decode
  // it), so only characters that need no encoding are sent: digits and a
  // leading plus.
  function normalisedNumber(raw) {
    const number = raw.replace(/[\s\-().\/]/g, "");
    return /^\+?[0-9]{2,40}$/.test(number) ? number : null;
  }

  // Status messages may carry a little markup of their own ("<b>Error:</b>&nbsp");
  // it is removed and the rest is shown as text, never as HTML.
  function plainMessage(message) {
    return message.replace(/<\/?[a-z]+>/gi, "").replace(/&nbsp;?/g, " ").trim();
  }

  function formatBytes(n) {
    if (n < 1024) return n + " bytes";
    if (n < 1024 * 1024) return (n / 1024).toFixed(1) + " KiB";
    return (n / (1024 * 1024)).toFixed(1) + " MiB";
  }

  function show(phase, value, message) {
    phaseText.textContent = phase;
    bar.value = Math.max(0, Math.min(100, value));
    text.textContent = message;
    // The browser test follows the bar through the console.
    console.log("progress " + JSON.stringify({ phase: phase, value: bar.value, message: message }));
  }

  let seenFax = false;

  function showRecord(record) {
    if (record.phase === "upload") {
      const share = record.total > 0 ? (record.received / record.total) * UPLOAD_SHARE : 0;
      show("Uploading", share,
           "Uploaded " + formatBytes(record.received) + " of " + formatBytes(record.total));
    } else if (record.phase === "sendfax") {
      seenFax = true;
      const message = plainMessage(record.message || "");
      const page = /Page (\d+) of (\d+)/.exec(message);
      let value = Math.max(bar.value, UPLOAD_SHARE);
      if (page && Number(page[2]) > 0)
        value = UPLOAD_SHARE + ((100 - UPLOAD_SHARE) * Number(page[1])) / Number(page[2]);
      if (/successfully/.test(message)) value = 100;
      show("Sending the fax", value, message);
    } else if (record.phase === "quit") {
      show("Finished", 100, "Finishing...");
    } else {
      show("Starting", 0, "The server has received the request.");
    }
  }

  async function poll(session) {
    try {
      const response = await fetch("status?Session=" + session, { cache: "no-store" });
      if (response.ok) showRecord(await response.json());
      else if (response.status === 404 && !seenFax) show("Uploading", bar.value, "Waiting for the server...");
    } catch (e) {
      // The page is being replaced by the result page, or the server is busy.
    }
    setTimeout(() => poll(session), POLL_MS);
  }

  form.addEventListener("submit", (event) => {
    const number = normalisedNumber(faxno.value);
    if (!number) {
      event.preventDefault();
      formError.textContent = "Please enter a fax number: digits, optionally starting with +.";
      formError.hidden = false;
      faxno.focus();
      return;
    }
    if (!documentInput.files.length) {
      event.preventDefault();
      formError.textContent = "Please choose a document to send.";
      formError.hidden = false;
      return;
    }
    formError.hidden = true;
    const session = newSessionId();
    form.action = "fax?Session=" + session + "&Faxno=" + number + "&Page=ready.asp";
    card.hidden = false;
    show("Uploading", 0, "Starting the upload...");
    // Disabled after the submission has begun, so the form still posts.
    setTimeout(() => { sendButton.disabled = true; }, 0);
    poll(session);
  });

  // Coming back to this page from the result page: start afresh.
  window.addEventListener("pageshow", () => {
    sendButton.disabled = false;
  });
})();
