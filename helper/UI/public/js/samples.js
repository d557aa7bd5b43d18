// The latest samples of every source, one small chart per channel.

import { drawChart } from './chart.js';
import { el, formatDateTime, formatTime, formatValue } from './dom.js';

const SVG = 'http://www.w3.org/2000/svg';

function channelCard(sourceName, channelIndex, channelName, points) {
    const last = points.length > 0 ? points[points.length - 1] : null;
    const numeric = points.some((p) => p.value !== null);
    const svg = document.createElementNS(SVG, 'svg');
    svg.setAttribute('class', 'chart');
    const geometry = drawChart(svg, points, `${channelName} of ${sourceName}`);
    const range =
        geometry.min === null ? '' : `${formatValue(geometry.min)} … ${formatValue(geometry.max)}`;
    return el(
        'figure',
        { class: 'channel', 'data-channel': channelIndex },
        el(
            'figcaption',
            {},
            el('span', { class: 'channel-name', text: channelName }),
            el('span', { class: 'latest', text: last ? formatValue(last.raw) : '—' }),
        ),
        numeric ? svg : textValues(points),
        el('span', { class: 'range', text: numeric ? `${range}${spanOf(points)}` : '' }),
    );
}

// " over 42 s" for the time the chart covers.
function spanOf(points) {
    if (points.length < 2) {
        return '';
    }
    const seconds = Math.round((points[points.length - 1].timeMs - points[0].timeMs) / 1000);
    return seconds > 0 ? ` over ${seconds} s` : '';
}

// A channel of texts: its last few values, newest first, each with the time it was seen.
function textValues(points) {
    const changes = [];
    for (const point of points) {
        if (changes.length === 0 || changes[changes.length - 1].raw !== point.raw) {
            changes.push(point);
        }
    }
    const rows = changes
        .slice(-4)
        .reverse()
        .map((p) =>
            el('li', {}, el('span', { text: formatValue(p.raw) }), el('time', { text: `since ${formatTime(p.timeMs)}` })),
        );
    return el('ol', { class: 'text-values' }, ...rows);
}

// histories: map from source index to SampleHistory; names: source index to name.
export function renderSamples(container, histories, names) {
    const indices = [...histories.keys()].sort((a, b) => a - b);
    if (indices.length === 0) {
        container.replaceChildren(el('p', { class: 'placeholder', text: 'No source is configured.' }));
        return;
    }
    const sections = indices.map((index) => {
        const history = histories.get(index);
        const sourceName = names.get(index) ?? `Source ${index}`;
        const channels = history.channelCount();
        const heading = el('h2', { text: sourceName });
        if (channels === 0) {
            return el(
                'section',
                { class: 'source-samples', 'data-index': index },
                heading,
                el('p', { class: 'placeholder', text: 'No sample yet.' }),
            );
        }
        const last = history.samples[history.samples.length - 1];
        const cards = [];
        for (let c = 0; c < channels; ++c) {
            cards.push(channelCard(sourceName, c, `Channel ${c + 1}`, history.channel(c)));
        }
        return el(
            'section',
            { class: 'source-samples', 'data-index': index },
            el(
                'div',
                { class: 'section-head' },
                heading,
                el('span', {
                    class: 'updated',
                    text: `${history.samples.length} samples, last at ${formatDateTime(last.timeMs)}`,
                }),
            ),
            el('div', { class: 'channels' }, ...cards),
        );
    });
    container.replaceChildren(...sections);
}
