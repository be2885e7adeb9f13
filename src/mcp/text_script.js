(() => {
    const max = %MAX%;
    const all = document.body ? document.body.innerText : "";
    let text = all.slice(0, max);
    // A cut between the two halves of a surrogate pair would leave half a character, which no
    // JSON reader accepts; the half is left out. Lone halves the page itself holds become
    // U+FFFD for the same reason.
    const last = text.charCodeAt(text.length - 1);
    if (text.length < all.length && last >= 0xd800 && last <= 0xdbff) text = text.slice(0, -1);
    return JSON.stringify({
        ok: true,
        title: document.title.toWellFormed(),
        url: location.href.toWellFormed(),
        text: text.toWellFormed(),
        truncated: all.length > max,
    });
})()
