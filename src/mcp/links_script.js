(() => {
    const clip = (s, n) => {
        const cut = s.slice(0, n);
        const last = cut.charCodeAt(cut.length - 1);
        return cut.length < s.length && last >= 0xd800 && last <= 0xdbff ? cut.slice(0, -1) : cut;
    };
    // One address may be megabytes long (a data: URL); past this many UTF-16 units it is cut
    // and marked with " …", so that 200 links stay a readable answer.
    const maxHref = 2000;
    const links = [];
    for (const a of document.querySelectorAll("a[href]")) {
        if (a.offsetParent === null) continue;
        const label = a.innerText || a.getAttribute("aria-label") || a.title || "";
        const href = a.href;
        links.push({
            text: clip(label.trim().replace(/\s+/g, " "), 100).toWellFormed(),
            href: (href.length > maxHref ? clip(href, maxHref) + " \u2026" : href).toWellFormed(),
        });
        if (links.length >= 200) break;
    }
    return JSON.stringify({ok: true, links: links});
})()
