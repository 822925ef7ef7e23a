# Paired A/B of two library builds run alternately: per case, the list queue's
# throughput with library B over that with library A, pair by pair.
import csv,glob,sys,statistics,collections,re
# pair.py DIR A B : per case, ours_lqueue throughput B/A per pair (pair p: A-p and B-p)
d=collections.defaultdict(dict)
for f in glob.glob(sys.argv[1]+'/*.csv'):
    v,p=re.match(r'(.*)-(\d+)\.csv',f.split('/')[-1]).groups()
    for r in csv.DictReader(open(f)):
        if r['kind']!='value' or r['impl']!='ours_lqueue': continue
        size='8B' if '8-byte' in r['table'] else '64B'
        d[(r['case'].split()[0],size)][(v,p)]=float(r['median'])
a,b=sys.argv[2],sys.argv[3]
for k in sorted(d):
    rs=[d[k][(b,p)]/d[k][(a,p)] for (v,p) in d[k] if v==a and (b,p) in d[k]]
    print(*k, '%s/%s median %.2f'%(b,a,statistics.median(rs)), ' '.join('%.2f'%x for x in sorted(rs)), ' abs %s:'%a, ' '.join('%.1f'%d[k][x] for x in sorted(d[k]) if x[0]==a), ' %s:'%b,' '.join('%.1f'%d[k][x] for x in sorted(d[k]) if x[0]==b))
