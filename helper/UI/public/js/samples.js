// The latest samples of every source, one small chart per channel.

import { CHART_WIDTH, drawChart } from './chart.js';
import { el, formatDateTime, formatTime, formatValue } from './dom.js';
import { channelLabel, shownUnit } from './status.js';

const SVG = 'http://www.w3.org/2000/svg';

// What a point shows as its value: the marker it carries ("end of file") or its value.
function shown(point) {
    return point.marker ?? (point.raw === null ? 'no value' : formatValue(point.raw));
}

// channel: {key, unit, name} from the source's description, or null when it is not known.
function channelCard(sourceName, channelIndex, caption, channel, points) {
    const unit = shownUnit(channel?.unit);
    const last = points.length > 0 ? points[points.length - 1] : null;
    const numeric = points.some((p) => p.value !== null);
    const svg = document.createElementNS(SVG, 'svg');
    svg.setAttribute('class', 'chart');
    const geometry = drawChart(svg, points, `${caption} of ${sourceName}`);
    const range =
        geometry.min === null
            ? ''
            : `${formatValue(geometry.min)} … ${formatValue(geometry.max)}${unit ? ` ${unit}` : ''}`;
    // The markers' texts over the chart, where their lines are.
    const labels = geometry.markers.map((marker) => {
        const label = el('span', { class: 'chart-marker-label', text: marker.text });
        label.style.left = `${((marker.x / CHART_WIDTH) * 100).toFixed(1)}%`;
        return label;
    });
    return el(
        'figure',
        { class: `channel${last?.marker ? ' ended' : ''}`, 'data-channel': channelIndex },
        el(
            'figcaption',
            {},
            el(
                'span',
                { class: 'channel-name', title: channel?.name && channel.name !== caption ? channel.name : null },
                caption,
                unit ? el('span', { class: 'unit', text: unit }) : null,
            ),
            el('span', { class: 'latest', text: last ? shown(last) : '—' }),
        ),
        numeric ? el('div', { class: 'chart-area' }, svg, ...labels) : textValues(points),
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
        if (changes.length === 0 || shown(changes[changes.length - 1]) !== shown(point)) {
            changes.push(point);
        }
    }
    const rows = changes
        .slice(-4)
        .reverse()
        .map((p) =>
            el(
                'li',
                { class: p.marker ? 'marker' : null },
                el('span', { text: shown(p) }),
                el('time', { text: `since ${formatTime(p.marker ? p.writtenMs : p.timeMs)}` }),
            ),
        );
    return el('ol', { class: 'text-values' }, ...rows);
}

// histories: map from source index to SampleHistory; names: source index to name;
// channels: source index to its channels ({key, unit, name}) where the service described them.
export function renderSamples(container, histories, names, channels = new Map()) {
    const indices = [...histories.keys()].sort((a, b) => a - b);
    if (indices.length === 0) {
        container.replaceChildren(el('p', { class: 'placeholder', text: 'No source is configured.' }));
        return;
    }
    const sections = indices.map((index) => {
        const history = histories.get(index);
        const sourceName = names.get(index) ?? `Source ${index}`;
        const count = history.channelCount();
        const heading = el('h2', { text: sourceName });
        if (count === 0) {
            return el(
                'section',
                { class: 'source-samples', 'data-index': index },
                heading,
                el('p', { class: 'placeholder', text: 'No sample yet.' }),
            );
        }
        const last = history.samples[history.samples.length - 1];
        const described = channels.get(index) ?? [];
        const cards = [];
        for (let c = 0; c < count; ++c) {
            cards.push(
                channelCard(sourceName, c, channelLabel(described, c), described[c] ?? null, history.channel(c)),
            );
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
                    text: `${history.samples.length} samples, last at ${formatDateTime(last.writtenMs ?? last.timeMs)}`,
                }),
            ),
            el('div', { class: 'channels' }, ...cards),
        );
    });
    container.replaceChildren(...sections);
}
