<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tormalin: fax result</title>
<link rel="stylesheet" href="style.css">
<script src="ready.js" defer></script>
</head>
<body>
<header><nav><a class="brand" href="./">Tormalin</a><a href="inbox">Received faxes</a></nav></header>
<main>
  <h1>Fax result</h1>
  <section class="card">
    <p id="outcome" class="outcome"></p>
    <p id="explanation"></p>
    <dl>
      <dt>Fax number</dt><dd id="faxno"></dd>
      <dt>Document</dt><dd id="title"></dd>
      <dt>Upload</dt><dd id="upload"></dd>
      <dt>Fax</dt><dd id="fax"></dd>
      <dt id="error-text-label" hidden>System message</dt><dd id="error-text" hidden></dd>
    </dl>
  </section>
  <a class="button" href="./">Send another fax</a>
  <a class="button" href="inbox">See received faxes</a>
</main>
</body>
</html>
