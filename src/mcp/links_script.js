(() => {
    const clip = (s, n) => {
        const cut = s.slice(0, n);
        const last = cut.charCodeAt(cut.length - 1);
        return cut.length < s.length && last >= 0xd800 && last <= 0xdbff ? cut.slice(0, -1) : cut;
    };
    const links = [];
    for (const a of document.querySelectorAll("a[href]")) {
        if (a.offsetParent === null) continue;
        const label = a.innerText || a.getAttribute("aria-label") || a.title || "";
        links.push({text: clip(label.trim().replace(/\s+/g, " "), 100), href: a.href});
        if (links.length >= 200) break;
    }
    return JSON.stringify({ok: true, links: links});
})()
